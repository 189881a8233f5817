// Row visits of node_table below a directory: the database side of a
// rescan's comparison with the disk.
#define TIDE_LOG_TAG "native-client-db"
#define TIDE_LOG_COMPONENT "ncdb_debug"
#include "core/logger.h"

#include <strings.h>

#include "db/native_client_db.h"

namespace tide {

namespace {

using ull = unsigned long long;

// A directory path without trailing slashes; "/" stays "/".
std::string TrimDir(const std::string& dir) {
  // Finds the last character that is not a slash: "/a/b//" gives "/a/b". An empty string or one
  // made only of slashes finds none and becomes "/".
  size_t end = dir.find_last_not_of('/');
  if (end == std::string::npos) return std::string(1, '/');
  return dir.substr(0, end + 1);
}

// GLOB treats '*', '?' and '[' as wildcards; a folder named "a[1]" must
// match only itself, so each is wrapped in a one-character class.
std::string EscapeGlob(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Example: "a[1]" becomes "a[[]1]". A ']' outside a class is already literal in GLOB, so it is
    // left alone.
    if (c == '*' || c == '?' || c == '[') {
      escaped += '[';
      escaped += c;
      escaped += ']';
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// Called with m_mutex held, with a statement whose columns 0 to 3 are attribute, mtime, size and
// path. The view handed to the visitor points into SQLite's row buffer, which is only valid until
// the next step, so a visitor that keeps a name must copy it.
void NativeClientDb::VisitRowsLocked(sqlite3_stmt* stmt, const std::string& dir_path, bool one_level,
                                     const NodeRowVisitor& visitor) {
  if (!stmt) return;
  // The part of each row's path that names the directory itself. LIKE
  // matches '%' and '_' in folder names as wildcards and ignores ASCII case,
  // so rows are checked against the prefix before it is cut off.
  std::string prefix;
  prefix.reserve(dir_path.size() + 1);
  // For the root the prefix is empty on a deep visit and "/" on a one-level visit.
  if (dir_path != "/") prefix.append(dir_path.data(), dir_path.size());
  if (one_level) prefix.push_back('/');
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    if (!text) continue;
    std::string_view path(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 3)));
    // strncasecmp drops the rows that a LIKE wildcard let in. Example: the pattern "/a_b/%" also
    // matches "/axb/c", but "/axb/" is not "/a_b/". Rows whose name differs from the prefix only
    // in case still pass.
    if (path.size() < prefix.size() || strncasecmp(path.data(), prefix.data(), prefix.size()) != 0) continue;
    std::string_view rest = path.substr(prefix.size());
    // One level: "/a/x" under "/a" leaves "x" and is kept; "/a/x/y" leaves "x/y" and is skipped,
    // and so is the folder's own row.
    if (one_level && (rest.empty() || rest.find('/') != std::string_view::npos)) continue;
    // On a deep visit the rest keeps its leading slash ("/a/b/c" under "/a" gives "/b/c"). Only a
    // row that is the folder itself leaves nothing, and it is skipped.
    if (!one_level && rest.empty()) continue;
    uint32_t attribute = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
    uint32_t mtime = static_cast<uint32_t>(sqlite3_column_int64(stmt, 1));
    uint64_t size = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
    visitor(NodeListRow{rest, attribute, mtime, size});
  }
  // Whatever way the loop ended, the reset below leaves the cached statement ready for its next
  // use.
  if (rc != SQLITE_DONE) TLOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(m_db));
  sqlite3_reset(stmt);
}

namespace {

// Binds ?8 and ?9 of a statement over the rows below the folder `dir` (not
// the root): the range of paths that begin with "dir/" in any case.
void BindBelowRange(sqlite3_stmt* stmt, const std::string& dir) {
  std::string low = dir + "/";
  // '0' is the character right after '/', so every path that starts with "dir/" sorts before
  // "dir0". The NOCASE collation of path makes this range take in every case of the name.
  std::string high = dir + "0";
  // These strings die when this function returns, before the statement runs, so SQLite must copy
  // them.
  sqlite3_bind_text(stmt, 8, low.data(), static_cast<int>(low.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 9, high.data(), static_cast<int>(high.size()), SQLITE_TRANSIENT);
}

}  // namespace

void NativeClientDb::VisitNodesBelow(uint64_t view_id, const std::string& dir_path, const NodeRowVisitor& visitor) {
  std::string dir = TrimDir(dir_path);
  // The root needs no pattern: its statement takes every row of the view. The pattern is bound as
  // static because it lives until VisitRowsLocked has finished stepping.
  std::string pattern = dir == "/" ? std::string() : EscapeGlob(dir) + "/*";
  MutexLock lock(&m_mutex);
  TLOG_DEBUG("listing rows under %s at %llu", dir.c_str(), static_cast<ull>(view_id));
  sqlite3_stmt* stmt = StatementLocked(dir == "/" ? ST_ROWS_BELOW_ROOT : ST_ROWS_BELOW, true);
  if (!stmt) return;
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(view_id));
  if (dir != "/") {
    sqlite3_bind_text(stmt, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    BindBelowRange(stmt, dir);
  }
  VisitRowsLocked(stmt, dir, false, visitor);
}

void NativeClientDb::VisitNodesBelowNewerThan(uint64_t view_id, const std::string& dir_path, uint64_t sync_id,
                                              const NodeRowVisitor& visitor) {
  std::string dir = TrimDir(dir_path);
  // No statement covers the root here, so the root yields no rows.
  if (dir == "/") return;
  std::string pattern = EscapeGlob(dir) + "/*";
  MutexLock lock(&m_mutex);
  sqlite3_stmt* stmt = StatementLocked(ST_ROWS_BELOW_NEWER_THAN, true);
  if (!stmt) return;
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(view_id));
  sqlite3_bind_text(stmt, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
  // Only rows whose sync_id is greater than this value are visited.
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(sync_id));
  BindBelowRange(stmt, dir);
  VisitRowsLocked(stmt, dir, false, visitor);
}

void NativeClientDb::VisitChildNodes(uint64_t view_id, const std::string& dir_path, const NodeRowVisitor& visitor) {
  std::string dir = TrimDir(dir_path);
  // These LIKE patterns are not escaped. VisitRowsLocked's prefix check and one-level check remove
  // the rows they match wrongly. For the root they are built but never bound, since its statement
  // carries fixed patterns.
  std::string children = dir + "/%";
  std::string grandchildren = dir + "/%/%";
  MutexLock lock(&m_mutex);
  TLOG_DEBUG("listing rows under %s at %llu", dir.c_str(), static_cast<ull>(view_id));
  sqlite3_stmt* stmt = StatementLocked(dir == "/" ? ST_CHILDREN_OF_ROOT : ST_CHILDREN, true);
  if (!stmt) return;
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(view_id));
  if (dir != "/") {
    sqlite3_bind_text(stmt, 2, children.data(), static_cast<int>(children.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, grandchildren.data(), static_cast<int>(grandchildren.size()), SQLITE_STATIC);
  }
  VisitRowsLocked(stmt, dir, true, visitor);
}

void NativeClientDb::VisitChildNodesUpTo(uint64_t view_id, const std::string& dir_path, uint64_t max_sync_id,
                                         const NodeRowVisitor& visitor) {
  std::string dir = TrimDir(dir_path);
  std::string children = dir + "/%";
  std::string grandchildren = dir + "/%/%";
  MutexLock lock(&m_mutex);
  TLOG_DEBUG("listing rows under %s at %llu", dir.c_str(), static_cast<ull>(view_id));
  sqlite3_stmt* stmt = StatementLocked(dir == "/" ? ST_CHILDREN_OF_ROOT_UP_TO : ST_CHILDREN_UP_TO, true);
  if (!stmt) return;
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(view_id));
  sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(max_sync_id));
  if (dir != "/") {
    sqlite3_bind_text(stmt, 3, children.data(), static_cast<int>(children.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, grandchildren.data(), static_cast<int>(grandchildren.size()), SQLITE_STATIC);
  }
  VisitRowsLocked(stmt, dir, true, visitor);
}

// Returns 0 with the largest sync_id of the folder's own row and of every row below it, or -1 when
// the statement fails. The root covers the whole view.
int NativeClientDb::GetMaxSyncIdBelow(uint64_t view_id, const std::string& dir_path, uint64_t* sync_id) {
  std::string dir = TrimDir(dir_path);
  std::string pattern = dir == "/" ? std::string() : EscapeGlob(dir) + "/*";
  MutexLock lock(&m_mutex);
  sqlite3_stmt* stmt = StatementLocked(dir == "/" ? ST_MAX_SYNC_ID_OF_VIEW : ST_MAX_SYNC_ID_BELOW);
  if (!stmt) return -1;
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(view_id));
  if (dir != "/") {
    // ?2 is both the exact path of the folder and the lower end of the range, so the folder's own
    // row is counted.
    sqlite3_bind_text(stmt, 2, dir.data(), static_cast<int>(dir.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    BindBelowRange(stmt, dir);
  }
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    TLOG_ERROR("sqlite3_step: %s (%d)", sqlite3_errmsg(m_db), rc);
    sqlite3_reset(stmt);
    return -1;
  }
  *sync_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));  // NULL (no rows) reads as 0
  sqlite3_reset(stmt);
  return 0;
}

int NativeClientDb::DeleteNodesBelow(uint64_t view_id, const std::string& dir_path) {
  std::string dir = TrimDir(dir_path);
  // Never the whole view: its rows go with the view only.
  if (dir == "/") return 0;
  std::string pattern = EscapeGlob(dir) + "/*";
  MutexLock lock(&m_mutex);
  // Any pending row batch is committed first. If that commit fails, nothing is deleted and the
  // method returns -1.
  sqlite3_stmt* stmt = WriteStatementLocked(ST_DELETE_NODES_BELOW);
  if (!stmt) return -1;
  sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(view_id));
  sqlite3_bind_text(stmt, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
  BindBelowRange(stmt, dir);
  return StepDoneLocked(stmt);
}

}  // namespace tide
