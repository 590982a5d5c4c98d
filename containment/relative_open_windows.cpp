/*
 * Opens an entry by name below a directory handle, and tells what an open handle stands for.
 * open_relative packs the name, the directory and the caller's flags into one NtCreateFile call;
 * attributes_of can then judge the handle it returned, so the answer concerns the very entry
 * opened, with no second lookup by name.
 */
#include "relative_open.hpp"

#include <windows.h>
#include <winternl.h>

namespace primer {

SysResult<UniqueFd> open_relative(NativeHandle directory, std::wstring_view name,
                                  const RelativeOpen& how) noexcept {
    UNICODE_STRING object_name{};
    object_name.Buffer = const_cast<wchar_t*>(name.data());
    // Counted in bytes, without a terminating NUL, so a view into a longer string works: five
    // characters give 5 * 2 = 10.
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, directory,
                               how.security);
    IO_STATUS_BLOCK status_block{};
    HANDLE handle = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT is accepted only together with SYNCHRONIZE access, hence both
    // are added whatever the caller asks for.
    const NTSTATUS status = ::NtCreateFile(
        &handle, how.access | SYNCHRONIZE, &attributes, &status_block, nullptr,
        FILE_ATTRIBUTE_NORMAL, how.share, how.disposition,
        how.options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status))
        return SysResult<UniqueFd>::failure(static_cast<int>(::RtlNtStatusToDosError(status)));
    return UniqueFd(handle);
}

SysResult<EntryAttributes> attributes_of(NativeHandle handle) noexcept {
    FILE_STANDARD_INFO standard{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return SysResult<EntryAttributes>::failure(static_cast<int>(::GetLastError()));
    }
    return EntryAttributes{
        .reparse_point = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
        .directory = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
        .size = static_cast<unsigned long long>(standard.EndOfFile.QuadPart),
    };
}

}  // namespace primer
