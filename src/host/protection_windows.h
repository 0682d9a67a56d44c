// The access rules that the Windows host gives a new file while it is written
// (output_windows.cpp), apart so that the unit tests can check what they grant.
#pragma once

namespace host {

// The new file of an existing output: its owner alone, with every right, from the first byte.
// Full access, not read and write only: an entry for the owner's rights (OW) replaces the
// rights an owner has anyway (reading and changing the rules), and ReplaceFileW needs to change
// the rules (WRITE_DAC) and to delete (DELETE) what it moves.
inline constexpr const wchar_t* private_protection = L"D:P(A;;FA;;;OW)";

}  // namespace host
