/*
 * Registers a VFS that wraps SQLite's default one. Each file SQLite opens is a ShimFile, followed
 * in the same allocation by the default VFS's own file object; xOpen wires the two together, and
 * the shim's I/O methods forward to the real file. Writes, truncations, syncs, creations and
 * removals of named files pass through announce, which reports them to fsutil's storage and turns
 * an error from it into a SQLite code. Reads, locks and shared memory pass straight through.
 * storageVfs must run before any open, since it sets realVfs.
 */
#include "dbserver/internal/Vfs.h"

#include "fsutil/Storage.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace dbserver::sqlite {
namespace {

using Foreign = fsutil::Storage::Foreign;

// Set once, by storageVfs, to whatever was SQLite's default VFS at that moment. Every forwarding
// call goes to it.
sqlite3_vfs* realVfs = nullptr;

// Our file: SQLite's own file object follows it in the same allocation.
struct ShimFile {
    // base must be the first member: SQLite passes a pointer to it, and shim casts that pointer
    // back to the whole ShimFile.
    sqlite3_file base;
    // Points just past this ShimFile, into the extra space that the szOsFile set in storageVfs
    // reserves.
    sqlite3_file* real;
    // Owned by the shim: allocated in xOpen, and deleted in xClose or when the open fails.
    std::string* path;     // empty for SQLite's nameless temporary files
    bool syncFolderOnSync; // a new journal's name is made durable with its first flush, as SQLite does
};

ShimFile& shim(sqlite3_file* file) {
    return *reinterpret_cast<ShimFile*>(file);
}

// Runs one of SQLite's own calls through the storage; a fault the storage injects becomes SQLite's code.
int announce(Foreign what, const ShimFile& file, size_t size, int failureCode,
             const std::function<int()>& call) {
    // Files with no name are not announced. Otherwise the storage runs SQLite's call and is told
    // EIO if that call failed. A failed SQLite call returns its own code unchanged. If rc is still
    // SQLITE_OK but the storage reports an error, ENOSPC and EDQUOT become SQLITE_FULL, and any
    // other error becomes failureCode; for example, a write becomes SQLITE_IOERR_WRITE.
    if (!file.path || file.path->empty()) return call();
    int rc = SQLITE_OK;
    const int error = fsutil::storage().foreign(what, *file.path, size, [&] {
        rc = call();
        return rc == SQLITE_OK ? 0 : EIO;
    });
    if (error == 0 || rc != SQLITE_OK) return rc;
    return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : failureCode;
}

int xClose(sqlite3_file* file) {
    ShimFile& f = shim(file);
    // The real file is closed only if its open installed methods. path is freed and set to null.
    const int rc = f.real->pMethods ? f.real->pMethods->xClose(f.real) : SQLITE_OK;
    delete f.path;
    f.path = nullptr;
    return rc;
}
int xRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    return shim(file).real->pMethods->xRead(shim(file).real, data, amount, offset);
}
int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    ShimFile& f = shim(file);
    return announce(Foreign::Write, f, static_cast<size_t>(amount), SQLITE_IOERR_WRITE,
                    [&] { return f.real->pMethods->xWrite(f.real, data, amount, offset); });
}
int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    ShimFile& f = shim(file);
    // A truncation adds no bytes, so it is announced with size 0.
    return announce(Foreign::Write, f, 0, SQLITE_IOERR_TRUNCATE,
                    [&] { return f.real->pMethods->xTruncate(f.real, size); });
}
int xSync(sqlite3_file* file, int flags) {
    ShimFile& f = shim(file);
    const int rc = announce(Foreign::Sync, f, 0, SQLITE_IOERR_FSYNC,
                            [&] { return f.real->pMethods->xSync(f.real, flags); });
    // After the first successful sync of a newly created journal or WAL, the folder is synced once
    // so that the new name is durable, and the flag is cleared. The folder flush is announced to
    // the storage, which can fail it as SQLITE_IOERR_DIR_FSYNC.
    if (rc != SQLITE_OK || !f.syncFolderOnSync || !f.path) return rc;
    f.syncFolderOnSync = false;
    const std::string folder = std::filesystem::path(*f.path).parent_path().string();
    const int error = fsutil::storage().foreign(Foreign::SyncFolder, folder, 0, [] { return 0; });
    return error == 0 ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    return shim(file).real->pMethods->xFileSize(shim(file).real, size);
}
int xLock(sqlite3_file* file, int level) {
    return shim(file).real->pMethods->xLock(shim(file).real, level);
}
int xUnlock(sqlite3_file* file, int level) {
    return shim(file).real->pMethods->xUnlock(shim(file).real, level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
    return shim(file).real->pMethods->xCheckReservedLock(shim(file).real, out);
}
int xFileControl(sqlite3_file* file, int op, void* arg) {
    return shim(file).real->pMethods->xFileControl(shim(file).real, op, arg);
}
int xSectorSize(sqlite3_file* file) {
    return shim(file).real->pMethods->xSectorSize(shim(file).real);
}
int xDeviceCharacteristics(sqlite3_file* file) {
    return shim(file).real->pMethods->xDeviceCharacteristics(shim(file).real);
}
int xShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return shim(file).real->pMethods->xShmMap(shim(file).real, page, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return shim(file).real->pMethods->xShmLock(shim(file).real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
    shim(file).real->pMethods->xShmBarrier(shim(file).real);
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
    return shim(file).real->pMethods->xShmUnmap(shim(file).real, deleteFlag);
}
int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return shim(file).real->pMethods->xFetch(shim(file).real, offset, amount, out);
}
int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    return shim(file).real->pMethods->xUnfetch(shim(file).real, offset, pointer);
}

// Version 3 of sqlite3_io_methods includes the shared-memory and fetch methods, and all of them
// are forwarded. The order must match the struct's fields.
const sqlite3_io_methods kMethods = {3,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     xFetch,
                                     xUnfetch};

// file points to szOsFile bytes from SQLite: the ShimFile, then the real file. Only opens with
// SQLITE_OPEN_CREATE are announced as creations. Newly created main journals, super journals and
// WAL files get the one-time folder sync.
int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    ShimFile& f = shim(file);
    f.real = reinterpret_cast<sqlite3_file*>(&f + 1);
    f.path = name ? new std::string(name) : nullptr;
    f.syncFolderOnSync = (flags & SQLITE_OPEN_CREATE) &&
                         (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL));
    const auto open = [&] { return realVfs->xOpen(realVfs, name, f.real, flags, outFlags); };
    const int rc =
        (flags & SQLITE_OPEN_CREATE) ? announce(Foreign::Create, f, 0, SQLITE_CANTOPEN, open) : open();
    // On failure the real file is closed if it got methods, and pMethods is set to null so that
    // SQLite never calls the shim's xClose on a file that was not opened.
    if (rc != SQLITE_OK) {
        if (f.real->pMethods) f.real->pMethods->xClose(f.real);
        delete f.path;
        f.path = nullptr;
        file->pMethods = nullptr;
        return rc;
    }
    file->pMethods = &kMethods;
    return SQLITE_OK;
}

// A ShimFile on the stack carries only the path, so that announce can report the removal. The real
// delete is always asked not to sync the folder. When SQLite asks for that sync, it runs through
// the storage instead, using "." for a bare file name.
int xDelete(sqlite3_vfs*, const char* name, int syncFolder) {
    std::string path = name;
    ShimFile context{};
    context.path = &path;
    int rc = announce(Foreign::Remove, context, 0, SQLITE_IOERR_DELETE,
                      [&] { return realVfs->xDelete(realVfs, name, 0); });
    if (rc == SQLITE_OK && syncFolder) {
        const std::string folder = std::filesystem::path(path).parent_path().string();
        if (fsutil::storage().foreign(Foreign::SyncFolder, folder, 0, [&] {
                return fsutil::storage().syncFolder(folder.empty() ? "." : folder);
            }) != 0)
            rc = SQLITE_IOERR_DIR_FSYNC;
    }
    return rc;
}

int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    // This and the remaining VFS methods forward unchanged to the real VFS.
    return realVfs->xAccess(realVfs, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return realVfs->xFullPathname(realVfs, name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) {
    return realVfs->xDlOpen(realVfs, name);
}
void xDlError(sqlite3_vfs*, int size, char* out) {
    realVfs->xDlError(realVfs, size, out);
}
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return realVfs->xDlSym(realVfs, handle, symbol);
}
void xDlClose(sqlite3_vfs*, void* handle) {
    realVfs->xDlClose(realVfs, handle);
}
int xRandomness(sqlite3_vfs*, int size, char* out) {
    return realVfs->xRandomness(realVfs, size, out);
}
int xSleep(sqlite3_vfs*, int microseconds) {
    return realVfs->xSleep(realVfs, microseconds);
}
int xCurrentTime(sqlite3_vfs*, double* out) {
    return realVfs->xCurrentTime(realVfs, out);
}
int xGetLastError(sqlite3_vfs*, int size, char* out) {
    return realVfs->xGetLastError(realVfs, size, out);
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return realVfs->xCurrentTimeInt64(realVfs, out);
}

} // namespace

// call_once registers the VFS exactly once, even under concurrent first calls. Registration makes
// it the default, so opens that name no VFS use it too. Version 2 covers the methods up to
// xCurrentTimeInt64. szOsFile grows by one ShimFile, and the name is what sqlite3_open_v2 is
// given.
const char* storageVfs() {
    static sqlite3_vfs vfs{};
    static std::once_flag registered;
    std::call_once(registered, [] {
        realVfs = sqlite3_vfs_find(nullptr);
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs->szOsFile;
        vfs.mxPathname = realVfs->mxPathname;
        vfs.zName = "fsutil-storage";
        vfs.xOpen = xOpen;
        vfs.xDelete = xDelete;
        vfs.xAccess = xAccess;
        vfs.xFullPathname = xFullPathname;
        vfs.xDlOpen = xDlOpen;
        vfs.xDlError = xDlError;
        vfs.xDlSym = xDlSym;
        vfs.xDlClose = xDlClose;
        vfs.xRandomness = xRandomness;
        vfs.xSleep = xSleep;
        vfs.xCurrentTime = xCurrentTime;
        vfs.xGetLastError = xGetLastError;
        vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
        sqlite3_vfs_register(&vfs, 1);
    });
    return vfs.zName;
}

} // namespace dbserver::sqlite
