// Decides whether a server deletion may remove a local object: DecideRemoval judges one object
// from its record and local information, and SubtreeDiffers checks a directory's contents.
// SubtreeDiffers lists the tree on disk and the database rows for the directory, then compares the
// two lists. LocalSubtreeChanged checks the directory in place, with an abort flag and the test
// hook. ParkedSubtreeChanged checks a parked copy with neither. A failed listing, an unreadable
// entry or a failed comparison counts as changed, so nothing is deleted on doubt.
#define TIDE_LOG_TAG "worker"
#define TIDE_LOG_COMPONENT "worker_debug"
#include "sync/removal_decision.h"

#include <atomic>
#include <vector>

#include "core/logger.h"
#include "event/file_list.h"
#include "sync/file_list_builders.h"
#include "sync/local_list.h"
#include "sync/rescan_compare.h"

namespace tide {

namespace {

// Atomic so a test can install or clear the hook while worker threads load it.
std::atomic<void (*)()> g_compare_hook{nullptr};

}  // namespace

void SetSubtreeCompareHookForTest(void (*hook)()) { g_compare_hook.store(hook); }

RemovalDecision DecideRemoval(const NodeRecord& record, const FileInfo& local, const std::string& path) {
  bool local_is_dir = local.m_type == FILE_TYPE_DIRECTORY;
  // A node id of 0 means no record exists.
  if (record.m_node_id == 0) {
    if (local_is_dir) return REMOVAL_DELETE;
    TLOG_INFO("removing '%s' without record", path.c_str());
    return REMOVAL_KEEP;
  }
  if ((record.m_attribute & NODE_ATTRIBUTE_DIR) == 0) {
    if (local.m_type != FILE_TYPE_REGULAR) {
      TLOG_INFO("removing '%s' but locally type changed (expect file)", path.c_str());
      return REMOVAL_KEEP;
    }
    // The local mtime is narrowed to uint32_t before it is compared with the recorded one. Any
    // difference in mtime or size keeps the file.
    if (static_cast<uint32_t>(local.m_mtime) != record.m_mtime || local.m_size != record.m_size) {
      TLOG_INFO("removing '%s' but locally modified", path.c_str());
      return REMOVAL_KEEP;
    }
    return REMOVAL_DELETE;
  }
  if (!local_is_dir) {
    TLOG_INFO("removing '%s' but locally type changed (expect dir)", path.c_str());
    return REMOVAL_KEEP;
  }
  return REMOVAL_DELETE;
}

namespace {

// The tree at `list_path` below `list_view` compared with the rows of the
// directory `dir_path`.
bool SubtreeDiffers(NativeClientDb& db, const ViewDir& list_view, const std::string& list_path,
                    const std::string& dir_path, uint64_t view_id, const std::atomic<int>* abort_flag, int task_id,
                    bool hooked) {
  FileList on_disk;
  std::vector<std::string> unreadable;
  // A failed listing, an abort included, returns true, so the caller retries instead of deleting.
  if (BuildLocalFileList(list_view, list_path, &on_disk, abort_flag, task_id, &unreadable) < 0) return true;
  if (!unreadable.empty()) {
    // What it holds is unknown: it may hold local work.
    TLOG_INFO("removing '%s' but '%s' inside cannot be read", dir_path.c_str(), unreadable.front().c_str());
    return true;
  }
  if (hooked) {
    if (void (*hook)() = g_compare_hook.load()) hook();
  }
  FileList indexed;
  BuildFileList(db, view_id, dir_path, &indexed);
  bool changed = false;
  std::string first;
  // REMOVE_REMOTE events stand for rows the disk no longer holds, which do not count. Only the
  // first other event is kept, for the log line.
  int result = CompareFileLists(on_disk, indexed, ListPrefix(dir_path), false, view_id, abort_flag,
                                [&](const Event& event) {
                                  if (event.m_type == REMOVE_REMOTE || changed) return;
                                  changed = true;
                                  first = event.m_path;
                                });
  if (result < 0) return true;
  if (changed) TLOG_INFO("removing '%s' but '%s' inside changed locally", dir_path.c_str(), first.c_str());
  return changed;
}

}  // namespace

bool LocalSubtreeChanged(NativeClientDb& db, const ViewDir& view, const std::string& dir_path, uint64_t view_id,
                         const std::atomic<int>* abort_flag, int task_id) {
  return SubtreeDiffers(db, view, dir_path, dir_path, view_id, abort_flag, task_id, true);
}

bool ParkedSubtreeChanged(NativeClientDb& db, const ViewDir& parking, const std::string& parked,
                          const std::string& dir_path, uint64_t view_id, int task_id) {
  // With no abort flag and the hook off, the parked tree is always compared to the end.
  return SubtreeDiffers(db, parking, parked, dir_path, view_id, nullptr, task_id, false);
}

}  // namespace tide
