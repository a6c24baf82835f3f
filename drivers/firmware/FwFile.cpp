// Kernel file layer of the firmware loader: open, size, read at an offset,
// close, existence tests and the system drive letter. PASSIVE_LEVEL.
#include <ntddk.h>
#include <wdf.h>

#include "FwLoader.h"
#include "FwTrace.h"

// Opens files and folders by NT path and reads them through Zw calls, using kernel handles. The
// open routines share one helper that fixes the share mode and synchronous I/O and takes access
// and the file-or-folder option from its caller. FwFileOpen returns a handle together with the
// file's size information, and FwFileReadAt needs that information to bound its read. The caller
// owns a returned handle and gives it back through FwFileClose. The existence tests open and close
// again at once, while the drive letter is read from the registry through WDF objects.
static NTSTATUS FwOpenPath(const WCHAR* Path, ACCESS_MASK Access, ULONG Options, PHANDLE File)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK ioStatus;

    *File = NULL;
    RtlInitUnicodeString(&name, Path);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    return ZwOpenFile(File, Access, &attributes, &ioStatus, FILE_SHARE_READ,
                      FILE_SYNCHRONOUS_IO_NONALERT | Options);
}

_Use_decl_annotations_ NTSTATUS FwFileOpenHandle(const WCHAR* Path, PHANDLE File)
{
    PAGED_CODE();
    if (Path == NULL || File == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // SYNCHRONIZE must accompany the synchronous option set in FwOpenPath, or the open is refused.
    // A path that names a folder fails here.
    return FwOpenPath(Path, GENERIC_READ | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE, File);
}

_Use_decl_annotations_ NTSTATUS FwFileQueryStandard(HANDLE File,
                                                    PFILE_STANDARD_INFORMATION Information)
{
    PAGED_CODE();
    IO_STATUS_BLOCK ioStatus;

    if (File == NULL || Information == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    memset(Information, 0, sizeof(*Information));
    return ZwQueryInformationFile(File, &ioStatus, Information, sizeof(*Information),
                                  FileStandardInformation);
}

_Use_decl_annotations_ NTSTATUS FwFileOpen(const WCHAR* Path, PHANDLE File,
                                           PFILE_STANDARD_INFORMATION Information)
{
    PAGED_CODE();
    NTSTATUS status;

    if (Path == NULL || File == NULL || Information == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    memset(Information, 0, sizeof(*Information));
    status = FwFileOpenHandle(Path, File);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = FwFileQueryStandard(*File, Information);
    // Without a size no later read could be bounded, so the handle is closed and cleared; after a
    // failure the caller has nothing to close.
    if (!NT_SUCCESS(status)) {
        ZwClose(*File);
        *File = NULL;
    }
    return status;
}

//
// Reads exactly Length bytes at Offset; a read that ends early is a failure,
// so callers never see a partly filled buffer as success.
//
_Use_decl_annotations_ NTSTATUS FwFileReadAt(HANDLE File,
                                             const FILE_STANDARD_INFORMATION* Information,
                                             PVOID Buffer, ULONG Length, ULONG64 Offset)
{
    PAGED_CODE();
    IO_STATUS_BLOCK ioStatus;
    LARGE_INTEGER offset;
    ULONG64 end;
    NTSTATUS status;

    if (File == NULL || Information == NULL || Buffer == NULL || Length == 0 ||
        Information->EndOfFile.QuadPart < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The first test catches a sum that wraps past 64 bits, the second a range past the end of the
    // file. With a 100-byte file, offset 90 and length 20 give end 110 and are refused. Passing
    // both also means that Offset fits the signed type used below.
    end = Offset + Length;
    if (end < Offset || end > (ULONG64)Information->EndOfFile.QuadPart) {
        return STATUS_INVALID_PARAMETER;
    }
    memset(Buffer, 0, Length);
    memset(&ioStatus, 0, sizeof(ioStatus));
    offset.QuadPart = (LONGLONG)Offset;
    // The handle was opened for synchronous I/O, so ioStatus is final when the call returns.
    status = ZwReadFile(File, NULL, NULL, NULL, &ioStatus, Buffer, Length, &offset, NULL);
    if (NT_SUCCESS(status) && ioStatus.Information != Length) {
        FwTrace(TRACE_LEVEL_ERROR, "short read of %llu of %u bytes",
                (unsigned long long)ioStatus.Information, Length);
        status = STATUS_END_OF_FILE;
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS FwFileClose(HANDLE File)
{
    PAGED_CODE();
    if (File == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return ZwClose(File);
}

// Tells whether the file can be opened for reading now, which is narrower than being present: a
// folder, a denied access or a file another user holds open for writing also gives FALSE.
_Use_decl_annotations_ BOOLEAN FwFileExists(const WCHAR* Path)
{
    PAGED_CODE();
    HANDLE file;

    if (!NT_SUCCESS(FwFileOpenHandle(Path, &file))) {
        return FALSE;
    }
    return NT_SUCCESS(ZwClose(file)) ? TRUE : FALSE;
}

_Use_decl_annotations_ BOOLEAN FwFolderExists(const WCHAR* Path)
{
    PAGED_CODE();
    HANDLE folder;

    if (Path == NULL) {
        return FALSE;
    }
    if (!NT_SUCCESS(
            FwOpenPath(Path, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_DIRECTORY_FILE, &folder))) {
        return FALSE;
    }
    return NT_SUCCESS(ZwClose(folder)) ? TRUE : FALSE;
}

// Takes the first character of SystemRoot, so "C:\Windows" gives 'C'. On failure *Letter is left
// untouched and the caller must supply its own default.
_Use_decl_annotations_ BOOLEAN FwGetSystemDriveLetter(PWCHAR Letter)
{
    PAGED_CODE();
    DECLARE_CONST_UNICODE_STRING(keyPath, L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\"
                                          L"CurrentVersion");
    DECLARE_CONST_UNICODE_STRING(valueName, L"SystemRoot");
    WDFKEY key = NULL;
    WDFSTRING text = NULL;
    UNICODE_STRING value;
    BOOLEAN found = FALSE;
    NTSTATUS status;

    if (Letter == NULL) {
        return FALSE;
    }
    status = WdfRegistryOpenKey(NULL, &keyPath, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = WdfStringCreate(NULL, WDF_NO_OBJECT_ATTRIBUTES, &text);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = WdfRegistryQueryString(key, &valueName, text);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    WdfStringGetUnicodeString(text, &value);
    if (value.Length != 0 && value.Length < FW_MAX_PATH && value.Buffer != NULL) {
        *Letter = value.Buffer[0];
        found = TRUE;
    }

Exit:
    // The string object owns the characters that value points to, so it is deleted only after the
    // letter has been copied out. Both handles start as NULL, which lets every failure share this
    // exit.
    if (text != NULL) {
        WdfObjectDelete(text);
    }
    if (key != NULL) {
        WdfRegistryClose(key);
    }
    return found;
}
