#pragma once
// SQLite's own file I/O, announced to the program's storage: every write, truncation, flush, creation and
// removal SQLite makes passes through fsutil's storage seam, so the faults and the power-cut simulator of
// the tests reach the database files too.

namespace dbserver::sqlite {

// The name of the VFS that wraps SQLite's default one; registered (and made the default) on first use.
const char* storageVfs();

} // namespace dbserver::sqlite
