#include "home_directory.hpp"

#include <windows.h>
#include <winternl.h>

#include <new>
#include <vector>

#include "relative_open.hpp"
#include "wide_text.hpp"

namespace primer {
namespace {

// A security descriptor whose DACL grants the current user everything and no
// one else anything, inherited by what is made inside; not the parent's.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        const UniqueFd owned_token(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (size == 0 || !::GetTokenInformation(token, TokenUser, user_.data(), size, &size))
            return;
        const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD acl_size =
            sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid) - sizeof(DWORD);
        acl_.resize(acl_size);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                     GENERIC_ALL, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return;
        }
        ready_ = true;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    // Null when the descriptor could not be made: the home then inherits its
    // parent's permissions.
    void* get() noexcept { return ready_ ? &descriptor_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    bool ready_ = false;
};

}  // namespace

SysResult<UniqueFd> make_home_directory(NativeHandle parent, const char* name) noexcept {
    try {
        OwnerOnly owner_only;
        // Made and opened in one step, relative to the parent's handle: no
        // moment exists when another process could put something else at
        // the name. Not shared for deletion, so that the home cannot be
        // renamed or replaced while the suite holds it.
        return open_relative(
            parent, wide_from_utf8(name),
            {.access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                       FILE_DELETE_CHILD | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE |
                       READ_CONTROL | WRITE_DAC,
             .share = FILE_SHARE_READ | FILE_SHARE_WRITE,
             .disposition = FILE_CREATE,
             .options = FILE_DIRECTORY_FILE,
             .security = owner_only.get()});
    } catch (const std::bad_alloc&) {
        return SysResult<UniqueFd>::failure(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace primer
