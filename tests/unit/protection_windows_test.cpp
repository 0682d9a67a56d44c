// What the rules a new file is written under grant on Windows. Wine does not enforce access
// rules, so no end-to-end run can show a missing right; the rules themselves are checked here.
#include "host/protection_windows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

namespace host {
namespace {

TEST(PrivateProtection, GivesTheOwnerAloneWhatReplacingAFileNeeds)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
                  private_protection, SDDL_REVISION_1, &descriptor, nullptr),
              0);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_NE(GetSecurityDescriptorControl(descriptor, &control, &revision), 0);
    ASSERT_NE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted), 0);
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);  // nothing inherited from the directory
    ASSERT_TRUE(present && dacl != nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* entry = nullptr;
    ASSERT_NE(GetAce(dacl, 0, &entry), 0);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The owner's rights entry (OWNER RIGHTS, S-1-3-4) takes the place of the rights an owner
    // has anyway, so it must name the right to change the rules and to delete: ReplaceFileW
    // and DeleteFileW need them.
    unsigned char owner_rights[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof owner_rights;
    ASSERT_NE(CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, owner_rights, &size), 0);
    EXPECT_NE(EqualSid(&allowed->SidStart, owner_rights), 0);
    const DWORD needed = FILE_GENERIC_READ | FILE_GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE;
    EXPECT_EQ(allowed->Mask & needed, needed) << std::hex << allowed->Mask;
    LocalFree(descriptor);
}

}  // namespace
}  // namespace host
