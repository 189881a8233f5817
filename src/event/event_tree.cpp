// Keeps pending file-sync changes, each from the server side or the local side, in a tree of
// directory and file nodes keyed by path components, and hands them to workers one at a time. Push
// merges a new entry into the node at its path, creating placeholder ancestors, and prunes what a
// directory removal supersedes. Pop walks the tree depth first through per-directory cursors,
// serving a directory's files before its subdirectories. DoneEvent drops the finished node and
// ResetEventStatus makes it wait again. Each directory counts, per side, the nodes being processed
// below it, and its own entry waits while that count is nonzero. Events flagged as exceptional
// bypass the tree and live in path-keyed waiting and processing maps, and Verify recounts all of
// this against the stored counters.
#define TIDE_LOG_TAG "event-list2"
#define TIDE_LOG_COMPONENT "event_list_debug"
#include "core/logger.h"

#include "event/event_tree.h"
#include "event/path_components.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

namespace tide {

namespace {

// Parent part and last component; false for a path the tree cannot hold.
bool SplitPath(std::string_view path, std::string_view* parent, std::string_view* name) {
  // A trailing slash would give an empty last component and an empty path has none, so both are
  // refused.
  if (path.empty() || path.back() == '/') return false;
  // Example: "a/b/c" gives parent "a/b" and name "c"; "c" gives an empty parent, and so does "/c",
  // since its slash is at index 0.
  size_t slash = path.rfind('/');
  *parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  *name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Paths whose name or parent part exceeds the tree's limits are refused here, before any node is
  // created for them.
  return name->size() <= EventTree::MAX_NAME_LEN && parent->size() <= EventTree::MAX_PARENT_LEN;
}

template <typename Node>
int SideServer(const Node& entry) {
  // For log lines only: the side as 1 for server and 0 for local.
  return entry.IsServer() ? 1 : 0;
}

// Converts the entry to an Event only to read the resulting type for log lines.
int EventTypeOf(const EventNodeEntry& entry) {
  Event event;
  entry.ToEvent(&event);
  return event.m_type;
}

// The default clock reads monotonic milliseconds, so the gaps measured by the removal hold do not
// move with wall-clock changes.
int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The root is a placeholder named "/" with no entry; it is never handed out and never takes
// reference counts, because AdjustRefs stops below it.
EventTree::EventTree() : m_root(new DirNode), m_clock(&SteadyMilliseconds) {
  m_root->m_name = "/";
  m_root->m_status = NODE_PLACEHOLDER;
}

// ---------------------------------------------------------------------------
// Stored entries

namespace {

// Bytes for the three texts stored back to back, each followed by a NUL. Example: path "a/b" with
// an empty hash and an empty new path needs 3 + 0 + 0 + 3 = 6.
size_t TextLength(const EventNodeEntry& entry) {
  return entry.m_path.size() + entry.m_hash.size() + entry.m_new_path.size() + 3;
}

}  // namespace

// A file node and its texts share one allocation: the node is built by placement new at the start
// of a block that has room for the texts right after it, so a later entry whose texts are no
// longer is stored without a new allocation.
EventTree::FileNode* EventTree::NewFile(const EventNodeEntry& entry) {
  size_t capacity = TextLength(entry);
  void* block = ::operator new(sizeof(FileNode) + capacity);
  FileNode* file = new (block) FileNode;
  // The capacity is recorded before SetEntry, so that SetEntry finds the trailing block and writes
  // the texts into it.
  file->m_inline_capacity = static_cast<uint32_t>(capacity);
  file->SetEntry(entry);
  return file;
}

// Counterpart of NewFile: the destructor runs explicitly, and the raw block is released by the
// operator delete that matches the operator new that made it.
void EventTree::DeleteFile(FileNode* file) {
  file->~FileNode();
  ::operator delete(file);
}

// A zero capacity means there is no trailing block, and SetEntry then puts the texts in a heap
// array.
char* EventTree::NodeBase::InlineText() {
  // Only file nodes are made with a block after them.
  return m_inline_capacity ? reinterpret_cast<char*>(static_cast<FileNode*>(this) + 1) : nullptr;
}

void EventTree::NodeBase::SetEntry(const EventNodeEntry& entry) {
  size_t length = TextLength(entry);
  bool fits_inline = length <= m_inline_capacity;
  // Example: a node made with 6 bytes of inline room gets a heap array for an entry needing 10,
  // but reuses the inline block for one needing 4.
  char* text = fits_inline ? InlineText() : new char[length];
  // The entry's texts never live in this node's own blocks, so the old
  // block may go, or be written over, before the copy.
  FreeText();
  m_text_inline = fits_inline;
  char* at = text;
  for (const std::string* part : {&entry.m_path, &entry.m_hash, &entry.m_new_path}) {
    memcpy(at, part->data(), part->size());
    at += part->size();
    *at++ = '\0';
  }
  m_text = text;
  // Entry and ToEvent cut the texts back out by these lengths, not by the NULs: the path starts at
  // offset 0, the hash at path length + 1, and the new path at path length + hash length + 2.
  m_path_len = static_cast<uint16_t>(entry.m_path.size());
  m_hash_len = static_cast<uint32_t>(entry.m_hash.size());
  m_new_path_len = static_cast<uint32_t>(entry.m_new_path.size());
  m_op = static_cast<int8_t>(entry.m_op);
  m_flags = entry.m_node_flags;
  m_sync_id = entry.m_sync_id;
  m_view_id = entry.m_view_id;
  m_size = entry.m_size;
  m_node_id = entry.m_node_id;
}

// Leaves the node with no texts and op none, the form a placeholder directory has; VerifyDir
// rejects op none on any node that is not a placeholder.
void EventTree::NodeBase::ClearEntry() {
  FreeText();
  m_text = nullptr;
  m_text_inline = false;
  m_path_len = 0;
  m_hash_len = m_new_path_len = 0;
  m_op = ENTRY_OP_NONE;
  m_flags = 0;
  m_sync_id = m_view_id = m_size = m_node_id = 0;
}

// Rebuilds an owned entry from the packed texts and the numeric fields; when no texts are stored,
// the three strings stay empty.
EventNodeEntry EventTree::NodeBase::Entry() const {
  EventNodeEntry entry;
  entry.m_op = m_op;
  entry.m_node_flags = m_flags;
  entry.m_sync_id = m_sync_id;
  entry.m_view_id = m_view_id;
  entry.m_size = m_size;
  entry.m_node_id = m_node_id;
  if (m_text) {
    entry.m_path.assign(m_text, m_path_len);
    entry.m_hash.assign(m_text + m_path_len + 1, m_hash_len);
    entry.m_new_path.assign(m_text + m_path_len + 1 + m_hash_len + 1, m_new_path_len);
  }
  return entry;
}

// Fills the event's texts straight from the packed block without building an entry's strings, then
// passes the numeric fields through an entry without texts to ToEventNumbers.
void EventTree::NodeBase::ToEvent(Event* event) const {
  if (m_text) {
    event->m_path.assign(m_text, m_path_len);
    event->m_hash.assign(m_text + m_path_len + 1, m_hash_len);
    event->m_new_path.assign(m_text + m_path_len + 1 + m_hash_len + 1, m_new_path_len);
  } else {
    event->m_path.clear();
    event->m_hash.clear();
    event->m_new_path.clear();
  }
  EventNodeEntry numbers;
  numbers.m_op = m_op;
  numbers.m_node_flags = m_flags;
  numbers.m_sync_id = m_sync_id;
  numbers.m_view_id = m_view_id;
  numbers.m_size = m_size;
  numbers.m_node_id = m_node_id;
  numbers.ToEventNumbers(event);
}

// Keeps m_waiting equal to the number of nodes in status waiting, and m_waiting_local_removals to
// those among them that are local removals. Callers use -1 before they change a node's status or
// entry and +1 afterwards, so the node is taken out under the state it had and counted under the
// state it ends in.
void EventTree::Account(const NodeBase* node, int delta) {
  if (node->m_status != NODE_WAITING) return;
  m_waiting += delta;
  if (node->IsLocalRemoval()) m_waiting_local_removals += delta;
}

// Frees every node, the root included; the except maps are members and are destroyed with the
// object.
EventTree::~EventTree() { DeleteTree(m_root, false); }

// ---------------------------------------------------------------------------
// Node bookkeeping

void EventTree::TouchChild(DirNode* parent, DirNode* child) {
  // Children are kept in order of creation, so a lower sequence number means an earlier place in
  // the list. Moving the cursor back to an earlier child that may now be ready keeps the rule that
  // no child Pop could serve lies before the cursor.
  if (!parent->m_child_cursor || child->m_seq < parent->m_child_cursor->m_seq) parent->m_child_cursor = child;
}

// The same rule holds for files: no waiting file lies before the file cursor.
void EventTree::TouchFile(DirNode* parent, FileNode* file) {
  if (!parent->m_file_cursor || file->m_seq < parent->m_file_cursor->m_seq) parent->m_file_cursor = file;
}

// True for a child the cursor may pass without losing work: one being processed, or a waiting
// non-removal with processing below it, which cannot be served until its counts drop. AdjustRefs
// moves the cursor back to it when they do.
bool EventTree::PopSkipsQuietly(const DirNode* child) {
  if (child->m_status == NODE_PROCESSING || child->m_status == NODE_PROCESSING_DIRTY) return true;
  return child->m_status == NODE_WAITING && (child->m_server_refs != 0 || child->m_local_refs != 0) &&
         child->Op() != ENTRY_OP_REMOVE;
}

// Appends a directory with the next sequence number and indexes it under a view of its own m_name,
// so that name must not change while the child is indexed.
EventTree::DirNode* EventTree::AddChild(DirNode* parent, std::string_view name, int32_t status) {
  DirNode* child = new DirNode;
  child->m_name.assign(name);
  child->m_status = status;
  child->m_seq = ++m_next_seq;
  child->m_parent = parent;
  child->m_prev = parent->m_last_child;
  if (parent->m_last_child) {
    parent->m_last_child->m_next = child;
  } else {
    parent->m_first_child = child;
  }
  parent->m_last_child = child;
  parent->m_child_index.emplace(std::string_view(child->m_name), child);
  TouchChild(parent, child);
  return child;
}

// Appends a file at the end of the parent's file list. The index key comes from the node's own
// stored name, and the caller sets the status.
EventTree::FileNode* EventTree::AddFile(DirNode* parent, const EventNodeEntry& entry) {
  FileNode* file = NewFile(entry);  // the entry first: indexing needs the name
  file->m_seq = ++m_next_seq;
  file->m_prev = parent->m_last_file;
  if (parent->m_last_file) {
    parent->m_last_file->m_next = file;
  } else {
    parent->m_first_file = file;
  }
  parent->m_last_file = file;
  parent->m_file_index.Insert(file);
  TouchFile(parent, file);
  return file;
}

// Detaches a child from its parent's list, index and cursor without freeing it. A cursor on the
// child moves to its next sibling, which keeps the cursor inside the list.
void EventTree::UnlinkChild(DirNode* parent, DirNode* child) {
  if (parent->m_child_cursor == child) parent->m_child_cursor = child->m_next;
  (child->m_prev ? child->m_prev->m_next : parent->m_first_child) = child->m_next;
  (child->m_next ? child->m_next->m_prev : parent->m_last_child) = child->m_prev;
  parent->m_child_index.erase(std::string_view(child->m_name));
  child->m_parent = child->m_prev = child->m_next = nullptr;
}

// Works like UnlinkChild for a file, except that the node is also freed; the counters are left to
// the caller.
void EventTree::RemoveFile(DirNode* parent, FileNode* file) {
  if (parent->m_file_cursor == file) parent->m_file_cursor = file->m_next;
  (file->m_prev ? file->m_prev->m_next : parent->m_first_file) = file->m_next;
  (file->m_next ? file->m_next->m_prev : parent->m_last_file) = file->m_prev;
  parent->m_file_index.Erase(file);
  DeleteFile(file);
}

// Frees a subtree without touching any counter, cursor or parent list. Callers detach the subtree
// first and adjust the counts themselves, except when it is the root.
void EventTree::DeleteTree(DirNode* dir, bool log) {
  // Iterative, children first: paths can be thousands of levels deep.
  std::vector<DirNode*> stack{dir};
  while (!stack.empty()) {
    DirNode* top = stack.back();
    // Taking the first child off the list before descending means each directory is visited once,
    // and its child list is empty by the time it is popped.
    if (top->m_first_child) {
      DirNode* child = top->m_first_child;
      top->m_first_child = child->m_next;
      stack.push_back(child);
      continue;
    }
    stack.pop_back();
    for (FileNode* file = top->m_first_file; file;) {
      FileNode* next = file->m_next;
      DeleteFile(file);
      file = next;
    }
    if (log) TLOG_DEBUG("[Remove Dir] = [%s]", top->m_name.c_str());
    delete top;
  }
}

// Walks upward deleting directories left as empty placeholders. It stops at the root, at a
// directory with an entry, or at one that still holds something. Example: when the only file below
// "a/b" finishes and a and b are both placeholders, b is deleted, then a.
void EventTree::RemoveEmptyPlaceholders(DirNode* dir) {
  while (dir->m_parent && dir->m_status == NODE_PLACEHOLDER && dir->IsEmpty()) {
    DirNode* parent = dir->m_parent;
    UnlinkChild(parent, dir);
    delete dir;
    dir = parent;
  }
}

// Adds delta to the chosen side's count on dir and on each ancestor below the root. A count is
// therefore the number of nodes in status processing strictly inside that directory's subtree,
// which VerifyDir recomputes.
void EventTree::AdjustRefs(DirNode* dir, bool server, int delta) {
  for (DirNode* node = dir; node && node->m_parent; node = node->m_parent) {
    (server ? node->m_server_refs : node->m_local_refs) += delta;
    // A released count may make the directory ready to hand out.
    if (delta < 0) TouchChild(node->m_parent, node);
  }
}

// The side counters and the pending bytes cover nodes that are waiting, processing or
// processing-dirty. Callers pass +1 or -1, and the stored totals change only while m_mutex is
// held, so the separate load and store meet no other writer; the atomics let the count getters
// read without the lock.
void EventTree::AdjustCount(const NodeBase* node, int delta) {
  std::atomic<int32_t>& count = node->IsServer() ? m_server_count : m_local_count;
  count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  uint64_t bytes = m_pending_bytes.load(std::memory_order_relaxed);
  uint64_t size = node->TransferBytes();
  // Only the sign of delta matters for bytes. Example: with 100 pending and a node of 40, +1 gives
  // 140 and -1 gives 60. MergeIntoNode takes the node out before its entry changes and puts it
  // back afterwards, so the bytes removed are the ones once added.
  m_pending_bytes.store(delta > 0 ? bytes + size : bytes - size, std::memory_order_relaxed);
}

// Resolves the parent part of a path to its directory. With create set, placeholders are made for
// missing components; without it, a missing component gives null, and so does an invalid path. The
// last component is returned in name.
EventTree::DirNode* EventTree::WalkParent(const std::string& path, bool create, std::string_view* name) {
  std::string_view parent;
  if (!SplitPath(path, &parent, name)) return nullptr;
  DirNode* dir = m_root;
  std::string_view component;
  while (NextComponent(&parent, &component)) {
    auto it = dir->m_child_index.find(component);
    if (it != dir->m_child_index.end()) {
      dir = it->second;
    } else if (create) {
      dir = AddChild(dir, component, NODE_PLACEHOLDER);
    } else {
      return nullptr;
    }
  }
  return dir;
}

// Finds the file or directory at a path. Both can exist under one name: prefer lists statuses in
// order of choice, any unlisted status ranks after all of them, and a tie goes to the directory.
// Example with {dirty, processing, waiting}: a placeholder directory ranks 3 and a waiting file 2,
// so the file is chosen.
EventTree::NodeBase* EventTree::FindNode(const std::string& path, const int32_t* prefer, int prefer_count,
                                         DirNode** parent, bool* is_dir) {
  std::string_view name;
  DirNode* dir = WalkParent(path, false, &name);
  if (!dir) return nullptr;
  auto child_it = dir->m_child_index.find(name);
  NodeBase* child = child_it == dir->m_child_index.end() ? nullptr : child_it->second;
  NodeBase* file = dir->m_file_index.Find(name);
  *parent = dir;
  if (child && file) {
    // A path that is both a directory and a file (one replaced the other
    // while events were pending): take the node in the state asked for.
    auto rank = [&](const NodeBase* node) {
      for (int i = 0; i < prefer_count; ++i) {
        if (node->m_status == prefer[i]) return i;
      }
      return prefer_count;
    };
    if (rank(file) < rank(child)) child = nullptr;
  }
  *is_dir = child != nullptr;
  return child ? child : file;
}

// ---------------------------------------------------------------------------
// Insert and merge

EventNodeEntry EventTree::Merge(const EventNodeEntry& old_entry, EventNodeEntry&& new_entry) {
  // An entry with op none carries no change, so the other entry stands as it is.
  if (old_entry.m_op == ENTRY_OP_NONE) return std::move(new_entry);
  if (new_entry.m_op == ENTRY_OP_NONE) return old_entry;
  bool old_server = old_entry.IsServer();
  bool new_server = new_entry.IsServer();
  // A server entry that is not newer by sync id than the waiting one is stale, and the waiting one
  // is kept; an old entry with the unbounded sync id is never kept this way. Example, both from
  // the server: old sync 7 and new sync 5 keeps the old; new sync 9 takes the new.
  bool keep_old_server = old_server && new_server && new_entry.m_sync_id <= old_entry.m_sync_id &&
                         old_entry.m_sync_id != SYNC_ID_UNBOUNDED;
  // Conflict rule between a server entry and a local one.
  auto resolve = [](EventNodeEntry server, EventNodeEntry local) {
    // A local removal loses to any server change. A server change that is not a removal wins over
    // a local change but is flagged as a conflict. A server removal yields to a local change that
    // is not a removal.
    if (local.m_op == ENTRY_OP_REMOVE) return server;
    if (server.m_op != ENTRY_OP_REMOVE) {
      server.m_node_flags |= NODE_FLAG_CONFLICT;
      return server;
    }
    return local;
  };
  // For files, mixed sides go through the conflict rule, two local entries give the newer one, and
  // two server entries give the newer one by sync id.
  if (!new_entry.IsDir()) {
    if (!old_server && new_server) return resolve(std::move(new_entry), old_entry);
    if (!old_server && !new_server) return std::move(new_entry);
    if (old_server && !new_server) return resolve(old_entry, std::move(new_entry));
    return keep_old_server ? old_entry : std::move(new_entry);
  }
  // Directories get no conflict rule: the result is the old entry only when it is the newer server
  // entry, and otherwise the new entry, whichever side it comes from.
  const bool older_removal = keep_old_server && new_entry.m_op == ENTRY_OP_REMOVE;
  EventNodeEntry result = keep_old_server ? old_entry : std::move(new_entry);
  // Example: old server update at sync 7 and new server removal at sync 5: the update is kept and
  // gets the server rescan flag.
  if (older_removal && result.m_op == ENTRY_OP_UPDATE) {
    // A removal older than the version waiting here (the expansion of a
    // removal above, whose folder the server made anew meanwhile): the
    // newer version stands, but what was below the folder before the
    // removal must still go.
    TLOG_INFO("Mark node to be ServerSubDirRescan(older dir delete) [%s].", result.m_path.c_str());
    result.m_node_flags |= NODE_FLAG_SERVER_SUBDIR_RESCAN;
  } else if (old_entry.m_op == ENTRY_OP_REMOVE && result.m_op != ENTRY_OP_REMOVE) {
    // The directory was deleted and made again: what was below it before
    // the deletion has to be looked at afresh.
    if (!old_server) {
      // The rescan flag follows the side of the removal that was overwritten, not the side of the
      // result.
      TLOG_INFO("Mark node to be LocalSubDirRescan(pre-event dir delete) [%s].", result.m_path.c_str());
      result.m_node_flags |= NODE_FLAG_LOCAL_SUBDIR_RESCAN;
    } else {
      TLOG_INFO("Mark node to be ServerSubDirRescan(pre-event dir delete) [%s].", result.m_path.c_str());
      result.m_node_flags |= NODE_FLAG_SERVER_SUBDIR_RESCAN;
    }
  }
  return result;
}

// Folds a new entry into a node already at the path. A placeholder simply takes the entry; any
// other node merges it with its stored entry. A node a worker holds becomes processing-dirty, so
// that worker's DoneEvent, which needs status processing, fails and the merged entry stays; any
// other node becomes waiting.
void EventTree::MergeIntoNode(DirNode* parent, NodeBase* node, EventNodeEntry&& entry) {
  int32_t old_status = node->m_status;
  Account(node, -1);
  // A placeholder was never in the side counters, so it is not taken out of them.
  if (old_status == NODE_PLACEHOLDER) {
    node->SetEntry(entry);
  } else {
    bool old_server = node->IsServer();
    // The merged entry is a new change: the worker's hold on the old one no
    // longer counts, and the hand-out of the merged entry takes it again.
    if (old_status == NODE_PROCESSING) AdjustRefs(parent, old_server, -1);
    // The node leaves the counters under its old entry and returns under the merged one, so the
    // pending bytes follow the entry's change.
    AdjustCount(node, -1);
    node->SetEntry(Merge(node->Entry(), std::move(entry)));
  }
  bool processing = old_status == NODE_PROCESSING || old_status == NODE_PROCESSING_DIRTY;
  node->m_status = processing ? NODE_PROCESSING_DIRTY : NODE_WAITING;
  Account(node, +1);
  AdjustCount(node, +1);
}

// Decides whether a removal can be dropped because a waiting removal of the same side on an
// ancestor already covers it; a server removal is covered only by an ancestor removal with a
// higher sync id. Example: a local removal of "a" waits and a local removal of "a/b/c" is pushed.
// Directory a covers it, and if "a/b" has no node, the walk ends there and the push is dropped.
bool EventTree::CoveredByPendingRemoval(const EventNodeEntry& entry) {
  std::string_view parent, name;
  if (!SplitPath(entry.m_path, &parent, &name)) return false;
  bool server = entry.IsServer();
  // The same test as the pruning below a removal: had this removal been
  // pending when the ancestor's arrived, it would have been pruned.
  auto covers = [&](const DirNode* dir) {
    return dir->m_status == NODE_WAITING && dir->Op() == ENTRY_OP_REMOVE && dir->IsServer() == server &&
           (!server || entry.m_sync_id < dir->SyncId());
  };
  bool covered = false;
  DirNode* dir = m_root;
  std::string_view component;
  while (NextComponent(&parent, &component)) {
    auto it = dir->m_child_index.find(component);
    // A missing directory means nothing is queued deeper, so nothing at the path can be
    // superseded, and the answer so far stands.
    if (it == dir->m_child_index.end()) return covered;
    dir = it->second;
    covered = covered || covers(dir);
  }
  if (!covered) return false;
  // Something pending at the path itself was made after the ancestor's
  // removal: this removal supersedes it, which is a merge, not a drop.
  return dir->m_child_index.find(name) == dir->m_child_index.end() && !dir->m_file_index.Find(name);
}

// Runs under m_mutex. Returns 0 when the entry is stored, merged or dropped as covered, and -1
// only for a path the tree cannot hold.
int EventTree::InsertLocked(EventNodeEntry&& entry) {
  if (entry.m_op == ENTRY_OP_REMOVE && CoveredByPendingRemoval(entry)) {
    TLOG_DEBUG("[Merged into Dir Removal] = [%s]", entry.m_path.c_str());
    return 0;
  }
  std::string_view name;
  // Missing ancestors become placeholders, so the entry sits at its own path; they go again
  // through RemoveEmptyPlaceholders or pruning.
  DirNode* dir = WalkParent(entry.m_path, true, &name);
  if (!dir) {
    TLOG_ERROR("invalid event path '%s'", entry.m_path.c_str());
    return -1;
  }
  if (!entry.IsDir()) {
    FileNode* file = dir->m_file_index.Find(name);
    if (!file) {
      file = AddFile(dir, entry);
      // The status is set before Account, so the new file is counted as waiting.
      file->m_status = NODE_WAITING;
      Account(file, +1);
      AdjustCount(file, +1);
      return 0;
    }
    MergeIntoNode(dir, file, std::move(entry));
    // A merged file that is waiting again may lie before the cursor; touching it keeps it
    // reachable for Pop.
    TouchFile(dir, file);
    return 0;
  }
  DirNode* child;
  auto it = dir->m_child_index.find(name);
  if (it == dir->m_child_index.end()) {
    child = AddChild(dir, name, NODE_WAITING);
    // The entry is set only after the node is made, and before Account and AdjustCount, which read
    // its side, op and size from it.
    child->SetEntry(entry);
    Account(child, +1);
    AdjustCount(child, +1);
  } else {
    child = it->second;
    MergeIntoNode(dir, child, std::move(entry));
    TouchChild(dir, child);
  }
  // Whether the directory was just made or merged, if it now holds a removal, the entries that
  // removal supersedes below it are dropped, with its own sync id as the limit.
  if (child->Op() == ENTRY_OP_REMOVE) {
    PruneBelow(child, child->IsServer(), child->SyncId());
  }
  return 0;
}

// Recursively removes, below dir, the entries the removal supersedes, and returns how many nodes
// below dir stay. A directory whose subtree keeps nothing is deleted if it is a placeholder or a
// covered waiting entry; a covered waiting directory with something kept below becomes a
// placeholder instead. Nodes being processed and waiting entries of the other side stay.
int EventTree::PruneBelow(DirNode* dir, bool server, uint64_t limit) {
  // Entries of the removal's side that the removal supersedes: every local
  // one for a local removal, server ones older than it for a server one.
  auto covered = [&](const NodeBase* node) {
    return node->IsServer() == server && (!server || node->SyncId() < limit);
  };
  int kept = 0;
  for (DirNode* child = dir->m_first_child; child;) {
    DirNode* next = child->m_next;
    // Children are pruned first, so child_kept is known before the child itself is judged.
    int child_kept = PruneBelow(child, server, limit);
    bool waiting_covered = child->m_status == NODE_WAITING && covered(child);
    // Example: a local removal of "a", where "a/b" is a waiting local update and "a/b/x" is a file
    // being processed. x stays (kept 1), so b becomes a placeholder and counts itself as well,
    // giving 2.
    if (child_kept == 0 && (child->m_status == NODE_PLACEHOLDER || waiting_covered)) {
      TLOG_DEBUG("[Remove Dir Node] = [%s]", child->m_name.c_str());
      // Only a waiting node is in the side counters; a placeholder never was.
      if (child->m_status == NODE_WAITING) AdjustCount(child, -1);
      Account(child, -1);
      UnlinkChild(dir, child);
      DeleteTree(child, false);
    } else {
      TLOG_DEBUG("[Cannot Remove Dir Node] = [%s],refTemp = [%d],status = [%d], event_mode_equal[%d]",
                 child->m_name.c_str(), child_kept, child->m_status, child->IsServer() == server ? 1 : 0);
      if (waiting_covered) {
        AdjustCount(child, -1);
        Account(child, -1);
        child->m_status = NODE_PLACEHOLDER;
        child->ClearEntry();
        TouchChild(dir, child);
      }
      // The child counts once as kept, whether it stayed as it was or became a placeholder.
      kept += child_kept + 1;
    }
    child = next;
  }
  for (FileNode* file = dir->m_first_file; file;) {
    FileNode* next = file->m_next;
    bool processing = file->m_status == NODE_PROCESSING || file->m_status == NODE_PROCESSING_DIRTY;
    // Files are never placeholders, so a covered file that is not being processed is a waiting one
    // and can be removed.
    if (processing || !covered(file)) {
      TLOG_DEBUG("[Cannot Remove File Node] = [%.*s]", static_cast<int>(file->Name().size()), file->Name().data());
      ++kept;
    } else {
      TLOG_DEBUG("[Remove File Node] = [%.*s]", static_cast<int>(file->Name().size()), file->Name().data());
      if (file->m_status == NODE_WAITING) AdjustCount(file, -1);
      Account(file, -1);
      RemoveFile(dir, file);
    }
    file = next;
  }
  return kept;
}

// Tracks bursts of local removals for the hold, and only when a quiet span is set. It runs before
// the insert, so m_waiting_local_removals still counts only the earlier removals. Example with
// quiet 500: removals at 0, 300 and 600 share the burst started at 0; one at 1200 starts a new
// burst.
void EventTree::NoteRemovalPush(const EventNodeEntry& entry) {
  if (m_settle_quiet_ms <= 0 || entry.m_op != ENTRY_OP_REMOVE || entry.IsServer()) return;
  int64_t now = m_clock();
  // A removal after a quiet spell starts a new burst.
  if (m_waiting_local_removals == 0 || now - m_last_removal_ms >= m_settle_quiet_ms) m_burst_start_ms = now;
  m_last_removal_ms = now;
}

// Local removals are held while they keep arriving, but for no longer than the maximum from the
// burst's start. Example with quiet 500 and max 5000: last removal at 1000, burst from 0: held at
// 1300, released at 1500. With removals every 300 ms from 0, they are released at 5000 even though
// more keep arriving.
bool EventTree::HoldingRemovals() {
  if (m_settle_quiet_ms <= 0 || m_waiting_local_removals == 0) return false;
  int64_t now = m_clock();
  return now - m_last_removal_ms < m_settle_quiet_ms && now - m_burst_start_ms < m_settle_max_ms;
}

// A quiet span of zero or less turns the hold off.
void EventTree::SetRemovalSettle(int64_t quiet_ms, int64_t max_ms) {
  MutexLock lock(&m_mutex);
  m_settle_quiet_ms = quiet_ms;
  m_settle_max_ms = max_ms;
}

// Replaces the time source for removal bursts; it has to give milliseconds on one steady scale, as
// the default does.
void EventTree::SetClock(Clock clock) {
  MutexLock lock(&m_mutex);
  m_clock = clock;
}

// Returns -1 for event types the tree does not queue and for paths it cannot hold. Except-flagged
// events are queued apart, whatever their type.
int EventTree::Push(const Event& event) {
  TLOG_INFO("[Push Event] = [%s]", event.ToString().c_str());
  if (event.m_flags & EVENT_FLAG_EXCEPT) return PushExcepEvent(event);
  if (!event.IsNormalEvent()) {
    TLOG_ERROR("event type %d cannot be queued in the event tree", event.m_type);
    return -1;
  }
  // The conversion needs no lock and is done before taking it.
  EventNodeEntry entry = EventNodeEntry::FromEvent(event);
  MutexLock lock(&m_mutex);
  // The burst is noted before the insert, so even a removal dropped as covered extends the hold.
  NoteRemovalPush(entry);
  return InsertLocked(std::move(entry));
}

int EventTree::PushExcepEvent(const Event& event) {
  TLOG_INFO("PushExcepEvent '%s'", event.m_path.c_str());
  MutexLock lock(&m_mutex);
  // The map holds one except event per path: a later push for the same path replaces the one
  // waiting.
  m_waiting_except[event.m_path] = event;
  return 0;
}

// ---------------------------------------------------------------------------
// Hand-out

bool EventTree::HasPendingNonRemovalBelow(const DirNode* dir) const {
  // True when any file or directory in the subtree holds an entry that is not a removal, searched
  // depth first.
  for (const FileNode* file = dir->m_first_file; file; file = file->m_next) {
    if (file->m_status != NODE_PLACEHOLDER && file->Op() != ENTRY_OP_REMOVE) return true;
  }
  for (const DirNode* child = dir->m_first_child; child; child = child->m_next) {
    if (child->m_status != NODE_PLACEHOLDER && child->Op() != ENTRY_OP_REMOVE) return true;
    if (HasPendingNonRemovalBelow(child)) return true;
  }
  return false;
}

// True when anything below dir is pending or being processed: a nonzero count, or any file or
// directory in the subtree that is not a placeholder.
bool EventTree::HasEntryBelow(const DirNode* dir) const {
  if (dir->m_server_refs != 0 || dir->m_local_refs != 0) return true;
  for (const FileNode* file = dir->m_first_file; file; file = file->m_next) {
    if (file->m_status != NODE_PLACEHOLDER) return true;
  }
  for (const DirNode* child = dir->m_first_child; child; child = child->m_next) {
    if (child->m_status != NODE_PLACEHOLDER || HasEntryBelow(child)) return true;
  }
  return false;
}

// False as soon as any node in the subtree is being processed, clean or dirty, with an op other
// than removal; Pop uses this for a waiting directory removal with work under way below it.
bool EventTree::AllProcessingBelowAreRemovals(const DirNode* dir) const {
  auto processing = [](const NodeBase* node) {
    return node->m_status == NODE_PROCESSING || node->m_status == NODE_PROCESSING_DIRTY;
  };
  for (const FileNode* file = dir->m_first_file; file; file = file->m_next) {
    if (processing(file) && file->Op() != ENTRY_OP_REMOVE) {
      TLOG_INFO("file '%s' is processing with event type [%d]", file->Path(), EventTypeOf(file->Entry()));
      return false;
    }
  }
  for (const DirNode* child = dir->m_first_child; child; child = child->m_next) {
    if (processing(child) && child->Op() != ENTRY_OP_REMOVE) {
      TLOG_INFO("Dir '%s' is processing with event type [%d]", child->Path(), EventTypeOf(child->Entry()));
      return false;
    }
    if (!AllProcessingBelowAreRemovals(child)) return false;
  }
  return true;
}

// Hands out one waiting entry from dir's subtree: its own files first, in list order, then its
// children. Returns 0 with the event filled and the node set to processing, or -1.
// m_pop_skipped_held tells the caller whether a held removal was passed over.
int EventTree::PopFrom(DirNode* dir, Event* event) {
  FileNode* file = dir->m_file_cursor;
  while (file && file->m_status != NODE_WAITING) file = file->m_next;
  // The cursor stays on the first waiting file, held or not.
  dir->m_file_cursor = file;
  // Held removals stay waiting where they are; the cursor stops at the
  // first of them, so they are found again once the hold ends.
  while (file && (file->m_status != NODE_WAITING || Held(file))) {
    // Passing a held waiting file marks the pop as having skipped one, which lets a caller higher
    // up serve later siblings.
    if (file->m_status == NODE_WAITING) m_pop_skipped_held = true;
    file = file->m_next;
  }
  if (file) {
    Account(file, -1);
    file->m_status = NODE_PROCESSING;
    // The cursor moves on only if it pointed at the served file; when held files lay before that
    // file, the cursor stays on the first of them.
    if (dir->m_file_cursor == file) dir->m_file_cursor = file->m_next;
    // The file's directory and each ancestor below the root now count it as processing, which
    // keeps their own non-removal entries from being served.
    AdjustRefs(dir, file->IsServer(), +1);
    file->ToEvent(event);
    TLOG_INFO("[Pop File Event] = [%.*s], server = [%d], type = [%d], path = [%s]",
              static_cast<int>(file->Name().size()), file->Name().data(), SideServer(*file), event->m_type,
              file->Path());
    return 0;
  }

  DirNode* child = dir->m_child_cursor;
  while (child && PopSkipsQuietly(child)) child = child->m_next;
  // The cursor passes only children that need no attention now; the loop below still checks every
  // later child in order.
  dir->m_child_cursor = child;
  for (; child; child = child->m_next) {
    if (child->m_status == NODE_PROCESSING || child->m_status == NODE_PROCESSING_DIRTY) continue;
    // The first placeholder decides the pop: its subtree is served before
    // any later sibling. When all it holds back is held removals, the
    // later siblings are served meanwhile.
    if (child->m_status == NODE_PLACEHOLDER) {
      // The flag is cleared before recursing, so that only skips inside this placeholder's subtree
      // are seen; afterwards they are combined with the earlier skips.
      bool skipped_before = m_pop_skipped_held;
      m_pop_skipped_held = false;
      int found = PopFrom(child, event);
      bool skipped_inside = m_pop_skipped_held;
      m_pop_skipped_held = skipped_before || skipped_inside;
      if (found == 0) return 0;
      if (skipped_inside) continue;
      // The subtree has nothing to serve and held nothing back, so later siblings are not tried in
      // this pop.
      return -1;
    }
    if (Held(child)) {
      m_pop_skipped_held = true;
      continue;
    }
    bool server = child->IsServer();
    bool removal = child->Op() == ENTRY_OP_REMOVE;
    // A removal flagged to follow its subtree lets that subtree go first. When the subtree has
    // nothing to hand out now, the walk moves on to later siblings instead of stopping.
    if (removal && (child->m_flags & NODE_FLAG_AFTER_SUBTREE) && HasEntryBelow(child)) {
      // Its subtree first, as below a placeholder; the removal itself
      // waits until nothing below it is pending or carried out.
      bool skipped_before = m_pop_skipped_held;
      int found = PopFrom(child, event);
      m_pop_skipped_held = skipped_before || m_pop_skipped_held;
      if (found == 0) return 0;
      continue;
    }
    // Nothing is being processed below, so this directory's own entry can go out now.
    if (child->m_server_refs == 0 && child->m_local_refs == 0) {
      // Example: a local removal of "a" while "a/b" still waits as an update: the removal goes out
      // now, carrying the flag for a rescan with stat of what lies below.
      if (removal && !child->IsEmpty() && HasPendingNonRemovalBelow(child)) {
        // The removal goes first; what still waits below it must be found
        // again by a rescan afterwards.
        if (!server) {
          TLOG_INFO("Mark node to be SetLocalSubDirRescanWithStat(sub-node not empty) [%s].", child->Path());
          child->m_flags |= NODE_FLAG_LOCAL_SUBDIR_RESCAN_WITH_STAT;
        } else {
          TLOG_INFO("Mark node to be SetServerSubDirRescanWithStat(sub-node not empty) [%s].", child->Path());
          child->m_flags |= NODE_FLAG_SERVER_SUBDIR_RESCAN_WITH_STAT;
        }
      }
      Account(child, -1);
      child->m_status = NODE_PROCESSING;
      // The counts go on dir and above, not on the child, so the child's own counts still cover
      // only its subtree.
      AdjustRefs(dir, server, +1);
      child->ToEvent(event);
      TLOG_INFO("[Pop Dir Event] = [%s], server = [%d], type = [%d], path = [%s]", child->m_name.c_str(),
                SideServer(*child), event->m_type, child->Path());
      return 0;
    }
    // A non-removal directory with work in progress below it waits, and later siblings are tried.
    if (!removal) continue;
    // A removal whose in-progress work below is all removals also just waits.
    if (AllProcessingBelowAreRemovals(child)) continue;
    TLOG_INFO("AllSubProcessingNode are not Delete Event '%s'.", child->Path());
    // Otherwise a rescan flag is set when the other side holds work below; ToEvent passes the
    // flags on when the removal is handed out later.
    if (server && child->m_local_refs != 0) {
      TLOG_INFO("Mark node to be SetServerSubDirRescanWithStat(sub-node processing) [%s].", child->Path());
      child->m_flags |= NODE_FLAG_SERVER_SUBDIR_RESCAN_WITH_STAT;
    } else if (!server && child->m_server_refs != 0) {
      TLOG_INFO("Mark node to be SetLocalSubDirRescanWithStat(sub-node processing) [%s].", child->Path());
      child->m_flags |= NODE_FLAG_LOCAL_SUBDIR_RESCAN_WITH_STAT;
    }
  }
  return -1;
}

// Hands out the next tree entry, or failing that the first waiting except event whose path no
// worker holds. Returns 0 with the event filled, or -1 with the event left as it was.
int EventTree::Pop(Event* event) {
  MutexLock lock(&m_mutex);
  Event out;
  // m_hold is set only for the length of the walk and cleared right after it.
  m_hold = HoldingRemovals();
  m_pop_skipped_held = false;
  // Everything waiting is held back: nothing to walk for.
  bool all_held = m_hold && m_waiting == m_waiting_local_removals;
  // Example: hold active, 3 nodes waiting and all 3 local removals: the walk is skipped and only
  // an except event can come out.
  int found = all_held ? -1 : PopFrom(m_root, &out);
  m_hold = false;
  if (found == 0) {
    *event = std::move(out);
    return 0;
  }
  TLOG_DEBUG("Failed to pop event from event tree, local event = %d, server event = %d.", LocalEventCount(),
             ServerEventCount());
  // The first waiting except event whose path is not being worked on: a
  // path is never in two workers' hands at once.
  auto it = m_waiting_except.begin();
  while (it != m_waiting_except.end() && m_processing_except.count(it->first)) ++it;
  // Moving the event to the processing map keeps its path from being handed out again until it
  // leaves that map.
  if (it == m_waiting_except.end()) return -1;
  *event = it->second;
  m_processing_except[it->first] = it->second;
  m_waiting_except.erase(it);
  return 0;
}

// Hands out the entry at one path even if it is already being processed, choosing a
// processing-dirty node first so that the worker gets the merged entry. When the tree has nothing
// at the path, a waiting except event for it is tried.
int EventTree::PopEvent(const std::string& path, Event* event) {
  MutexLock lock(&m_mutex);
  TLOG_DEBUG("Event tree current status local_evnet: %d, server_event:%d.", LocalEventCount(), ServerEventCount());
  static constexpr int32_t PREFER[] = {NODE_PROCESSING_DIRTY, NODE_PROCESSING, NODE_WAITING};
  DirNode* parent = nullptr;
  bool is_dir = false;
  NodeBase* node = FindNode(path, PREFER, 3, &parent, &is_dir);
  int result = -1;
  // A placeholder has no entry to hand out.
  if (node && node->m_status != NODE_PLACEHOLDER) {
    Event out;
    node->ToEvent(&out);
    *event = std::move(out);
    // A node still processing keeps the hold it took when handed out.
    if (node->m_status != NODE_PROCESSING) AdjustRefs(parent, node->IsServer(), +1);
    // A waiting node leaves the waiting counters; for a processing or dirty node Account does
    // nothing.
    Account(node, -1);
    node->m_status = NODE_PROCESSING;
    result = 0;
  } else {
    TLOG_DEBUG("Failed to pop event from event tree, local event = %d, server event = %d.", LocalEventCount(),
               ServerEventCount());
    auto it = m_waiting_except.find(path);
    if (it != m_waiting_except.end()) {
      *event = it->second;
      m_processing_except[it->first] = it->second;
      m_waiting_except.erase(it);
      result = 0;
    }
  }
  // On failure, the log shows whatever the event held before the call.
  TLOG_INFO("[Pop Event] = [%s]", event->ToString().c_str());
  return result;
}

// ---------------------------------------------------------------------------
// Done and reset

int EventTree::UpdateFileDoneEvent(const std::string& path, const EventNodeEntry& entry) {
  // Runs under m_mutex. Finishes a file only when the node exists, has the event's side and is in
  // status processing; a dirty node fails here and keeps its merged entry.
  std::string_view name;
  DirNode* dir = WalkParent(path, false, &name);
  if (!dir) {
    TLOG_ERROR("Failed to UpdateFileDoneEvent(parent not found) [%s]", path.c_str());
    return -1;
  }
  FileNode* file = dir->m_file_index.Find(name);
  if (!file) {
    TLOG_DEBUG("Failed to UpdateFileDoneEvent(FileNode not found) [%s].", path.c_str());
    return -1;
  }
  if (file->IsServer() != entry.IsServer()) {
    TLOG_DEBUG("Failed to UpdateFileDoneEvent(attr mode is diff) [%s].", path.c_str());
    return -1;
  }
  if (file->m_status != NODE_PROCESSING) {
    TLOG_DEBUG("Failed to UpdateFileDoneEvent(NOT PROCESSING) [%s] in status[%d].", path.c_str(),
               file->m_status);
    return -1;
  }
  bool server = file->IsServer();
  // The node stops counting in its ancestors and in the pending totals before it is freed.
  AdjustRefs(dir, server, -1);
  AdjustCount(file, -1);
  RemoveFile(dir, file);
  // Placeholders that existed only to reach this file go once they hold nothing.
  RemoveEmptyPlaceholders(dir);
  return 0;
}

// Works like UpdateFileDoneEvent for a directory. A finished directory that still has nodes below
// stays as a placeholder so its subtree keeps its place; an empty one is deleted along with any
// empty placeholder ancestors.
int EventTree::UpdateDirDoneEvent(const std::string& path, const EventNodeEntry& entry) {
  std::string_view name;
  DirNode* dir = WalkParent(path, false, &name);
  if (!dir) {
    TLOG_DEBUG("Failed to UpdateDirDoneEvent(parent not found) [%s].", path.c_str());
    return -1;
  }
  auto it = dir->m_child_index.find(name);
  if (it == dir->m_child_index.end()) {
    TLOG_DEBUG("Failed to UpdateDirDoneEvent(DirNode not found) [%s].", path.c_str());
    return -1;
  }
  DirNode* child = it->second;
  if (child->IsServer() != entry.IsServer()) {
    TLOG_DEBUG("Failed to UpdateDirDoneEvent(attr mode is diff) [%s].", path.c_str());
    return -1;
  }
  if (child->m_status != NODE_PROCESSING) {
    TLOG_DEBUG("Failed to UpdateDirDoneEvent(NOT PROCESSING) [%s] in status[%d].", path.c_str(),
               child->m_status);
    return -1;
  }
  bool server = child->IsServer();
  AdjustRefs(dir, server, -1);
  AdjustCount(child, -1);
  if (child->IsEmpty()) {
    UnlinkChild(dir, child);
    delete child;
    RemoveEmptyPlaceholders(dir);
  } else {
    child->m_status = NODE_PLACEHOLDER;
    child->ClearEntry();
    TouchChild(dir, child);
  }
  return 0;
}

// Except events are finished by path alone. For tree events, only the side, taken from the event
// type, and the directory flag are needed to find and check the node.
int EventTree::DoneEvent(const Event& event) {
  if (event.m_flags & EVENT_FLAG_EXCEPT) {
    MutexLock lock(&m_mutex);
    m_processing_except.erase(event.m_path);
    return 0;
  }
  // Only the path, the kind and the side matter here: no copy of the
  // event's texts.
  EventNodeEntry entry;
  if (IsServerEventType(event.m_type)) entry.m_node_flags |= NODE_FLAG_SERVER;
  if (event.m_flags & EVENT_FLAG_DIR) entry.m_node_flags |= NODE_FLAG_DIR;
  int result;
  {
    MutexLock lock(&m_mutex);
    result = entry.IsDir() ? UpdateDirDoneEvent(event.m_path, entry) : UpdateFileDoneEvent(event.m_path, entry);
  }
  TLOG_DEBUG("DoneEvent ret = [%d], %s.", result, event.ToString().c_str());
  // The counters are atomics and are read after the lock is released.
  TLOG_DEBUG("DoneEvent local event = [%d], server event = [%d]", LocalEventCount(), ServerEventCount());
  return result;
}

// Puts a handed-out entry back to waiting, choosing a processing node over a dirty one, and
// returns -1 when the path has nothing to put back. The node stays in the side counters
// throughout, because it remains pending.
int EventTree::ResetEventStatus(const std::string& path) {
  MutexLock lock(&m_mutex);
  static constexpr int32_t PREFER[] = {NODE_PROCESSING, NODE_PROCESSING_DIRTY, NODE_WAITING};
  DirNode* parent = nullptr;
  bool is_dir = false;
  NodeBase* node = FindNode(path, PREFER, 3, &parent, &is_dir);
  // A placeholder has no entry that could wait again.
  if (!node || node->m_status == NODE_PLACEHOLDER) return -1;
  // Only status processing holds ancestor counts; a dirty node gave its counts up when it was
  // merged.
  if (node->m_status == NODE_PROCESSING) AdjustRefs(parent, node->IsServer(), -1);
  Account(node, -1);
  node->m_status = NODE_WAITING;
  Account(node, +1);
  // The node may lie before its list's cursor; touching it lets Pop find it again.
  if (is_dir) {
    TouchChild(parent, static_cast<DirNode*>(node));
  } else {
    TouchFile(parent, static_cast<FileNode*>(node));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Except queues, state and diagnostics

bool EventTree::IsEmpty() {
  // The tree counts as empty only when the root has nothing below it and neither except map holds
  // an event.
  MutexLock lock(&m_mutex);
  return m_root->IsEmpty() && m_processing_except.empty() && m_waiting_except.empty();
}

int EventTree::ExceptCount() {
  MutexLock lock(&m_mutex);
  return static_cast<int>(m_processing_except.size() + m_waiting_except.size());
}

// Removes only an except event being processed; a waiting one for the same path stays.
int EventTree::RemoveExcept(const std::string& path) {
  MutexLock lock(&m_mutex);
  return m_processing_except.erase(path) ? 0 : -1;
}

// Returns 0 if either map held the path.
int EventTree::RemoveExceptEverywhere(const std::string& path) {
  MutexLock lock(&m_mutex);
  size_t erased = m_processing_except.erase(path) + m_waiting_except.erase(path);
  return erased ? 0 : -1;
}

// Sends a handed-out except event back to the waiting map.
int EventTree::RedoExcept(const std::string& path) {
  MutexLock lock(&m_mutex);
  auto it = m_processing_except.find(path);
  if (it == m_processing_except.end()) return -1;
  // A newer event for the path that arrived meanwhile stays the one queued.
  m_waiting_except.emplace(it->first, std::move(it->second));
  m_processing_except.erase(it);
  return 0;
}

// Returns 1 and copies the event when one waits at the path, or 0 otherwise; event may be null
// when only the test is wanted.
int EventTree::FindWaitingExcept(const std::string& path, Event* event) {
  MutexLock lock(&m_mutex);
  auto it = m_waiting_except.find(path);
  if (it == m_waiting_except.end()) return 0;
  if (event) *event = it->second;
  return 1;
}

// Frees the whole tree, logging each directory, then starts again with a placeholder root as the
// constructor makes one, resets the pending and waiting counters and empties both except maps.
void EventTree::Clear() {
  TLOG_INFO("========Clear=========");
  MutexLock lock(&m_mutex);
  DeleteTree(m_root, true);
  m_server_count.store(0, std::memory_order_relaxed);
  m_local_count.store(0, std::memory_order_relaxed);
  m_pending_bytes.store(0, std::memory_order_relaxed);
  m_waiting = m_waiting_local_removals = 0;
  m_root = new DirNode;
  m_root->m_name = "/";
  m_root->m_status = NODE_PLACEHOLDER;
  m_processing_except.clear();
  m_waiting_except.clear();
}

// Logs a directory's entry and counts, then its files, then each child recursively.
void EventTree::TraverseDir(const DirNode* dir) {
  EventNodeEntry e = dir->Entry();
  TLOG_INFO(
      "[Dir] server=[%d],Conflict=[%d],SubDirRescan=[%d],name=[%s],status =[%d],type[%d],refSerCount=[%d],"
      "refLocCount=[%d],path=[%s]",
      SideServer(e), (e.m_node_flags & NODE_FLAG_CONFLICT) ? 1 : 0, (e.m_node_flags & NODE_FLAG_SUBDIR_RESCAN) ? 1 : 0,
      dir->m_name.c_str(), dir->m_status, EventTypeOf(e), dir->m_server_refs, dir->m_local_refs, e.m_path.c_str());
  for (const FileNode* file = dir->m_first_file; file; file = file->m_next) {
    EventNodeEntry f = file->Entry();
    std::string name(file->Name());
    TLOG_INFO("[File] server=[%d],Conflict=[%d],SubDirRescan=[%d],name=[%s],status=[%d],type=[%d],path=[%s]",
              SideServer(f), (f.m_node_flags & NODE_FLAG_CONFLICT) ? 1 : 0,
              (f.m_node_flags & NODE_FLAG_SUBDIR_RESCAN) ? 1 : 0, name.c_str(), file->m_status, EventTypeOf(f),
              f.m_path.c_str());
  }
  for (const DirNode* child = dir->m_first_child; child; child = child->m_next) TraverseDir(child);
}

void EventTree::TraverseTree() {
  MutexLock lock(&m_mutex);
  TLOG_INFO("========TraverseTree , server_event_count = [%d], local_event_count=[%d] =========", ServerEventCount(),
            LocalEventCount());
  TraverseDir(m_root);
  TLOG_INFO("========TraverseProcessingExceptQueue=========");
  for (const auto& [path, event] : m_processing_except) TLOG_INFO("[Except Event] %s.", event.ToString().c_str());
  TLOG_INFO("========TraverseWaitingExceptQueue=========");
  for (const auto& [path, event] : m_waiting_except) TLOG_INFO("[Except Event] %s.", event.ToString().c_str());
}

// Returns 1 and fills info when a node of the asked kind exists at the path, or 0 otherwise. Files
// report zero reference counts because only directories keep them.
int EventTree::GetNodeInfo(const std::string& path, bool is_dir, EventNodeInfo* info) {
  MutexLock lock(&m_mutex);
  std::string_view name;
  DirNode* dir = WalkParent(path, false, &name);
  if (!dir) return 0;
  if (is_dir) {
    auto it = dir->m_child_index.find(name);
    if (it == dir->m_child_index.end()) return 0;
    if (info) *info = EventNodeInfo{it->second->m_status, it->second->Entry(), it->second->m_server_refs,
                                    it->second->m_local_refs};
    return 1;
  }
  FileNode* file = dir->m_file_index.Find(name);
  if (!file) return 0;
  if (info) *info = EventNodeInfo{file->m_status, file->Entry(), 0, 0};
  return 1;
}

// Checks one directory and recurses into its children. server_processing and local_processing come
// back as the number of processing nodes anywhere in dir's subtree, which each child's stored
// counts must equal; the pending counts, waiting counts and bytes accumulate over the whole walk.
// Returns -1 with problem set at the first broken rule.
int EventTree::VerifyDir(const DirNode* dir, int32_t* server_processing, int32_t* local_processing,
                         int32_t* server_pending, int32_t* local_pending, std::string* problem) {
  auto fail = [&](const std::string& what) {
    if (problem) *problem = what;
    return -1;
  };
  auto pending = [](int32_t status) { return status == NODE_WAITING || status == NODE_PROCESSING || status == NODE_PROCESSING_DIRTY; };
  // The counters are reached through pointers: the lock analysis does
  // not see into a lambda, but VerifyDir itself runs under m_mutex.
  int32_t* waiting = &m_verify_waiting;
  int32_t* waiting_local_removals = &m_verify_waiting_local_removals;
  uint64_t* bytes = &m_verify_bytes;
  auto count_waiting = [&](const NodeBase* node) {
    if (node->m_status != NODE_WAITING) return;
    ++*waiting;
    if (node->IsLocalRemoval()) ++*waiting_local_removals;
  };
  *server_processing = *local_processing = 0;
  size_t files = 0;
  // No file before the cursor may be waiting; a null cursor fixes no position.
  bool before_cursor = dir->m_file_cursor != nullptr;
  bool cursor_seen = dir->m_file_cursor == nullptr;
  const FileNode* previous_file = nullptr;
  for (const FileNode* file = dir->m_first_file; file; file = file->m_next) {
    ++files;
    std::string name(file->Name());
    // Each back link must name the file visited just before, and the last file visited must be
    // m_last_file.
    if (file->m_prev != previous_file) return fail("broken file links in " + dir->m_name);
    previous_file = file;
    if (file == dir->m_file_cursor) before_cursor = false, cursor_seen = true;
    if (before_cursor && file->m_status == NODE_WAITING) return fail("waiting file before cursor: " + name);
    if (dir->m_file_index.Find(file->Name()) != file) return fail("file index misses " + name);
    if (file->m_status == NODE_PLACEHOLDER) return fail("file placeholder " + name);
    if (file->Op() == ENTRY_OP_NONE) return fail("file without entry " + name);
    if (file->m_status == NODE_PROCESSING) ++(file->IsServer() ? *server_processing : *local_processing);
    if (pending(file->m_status)) {
      ++(file->IsServer() ? *server_pending : *local_pending);
      *bytes += file->TransferBytes();
    }
    count_waiting(file);
  }
  if (previous_file != dir->m_last_file) return fail("broken last file in " + dir->m_name);
  if (!cursor_seen) return fail("file cursor outside its list in " + dir->m_name);
  if (files != dir->m_file_index.size()) return fail("file index size in " + dir->m_name);

  size_t children = 0;
  before_cursor = dir->m_child_cursor != nullptr;
  cursor_seen = dir->m_child_cursor == nullptr;
  const DirNode* previous_child = nullptr;
  for (const DirNode* child = dir->m_first_child; child; child = child->m_next) {
    ++children;
    if (child->m_prev != previous_child || child->m_parent != dir) return fail("broken child links " + child->m_name);
    previous_child = child;
    if (child == dir->m_child_cursor) before_cursor = false, cursor_seen = true;
    // Every child before the cursor must be one Pop is allowed to pass quietly.
    if (before_cursor && !PopSkipsQuietly(child)) return fail("child before cursor is not skippable: " + child->m_name);
    auto it = dir->m_child_index.find(child->m_name);
    if (it == dir->m_child_index.end() || it->second != child) return fail("child index misses " + child->m_name);
    // An empty placeholder directory is not allowed to remain in the tree.
    if (child->m_status == NODE_PLACEHOLDER && child->IsEmpty()) return fail("empty placeholder " + child->m_name);
    if (child->m_status != NODE_PLACEHOLDER && child->Op() == ENTRY_OP_NONE)
      return fail("directory without entry " + child->m_name);
    count_waiting(child);
    int32_t below_server = 0, below_local = 0;
    if (VerifyDir(child, &below_server, &below_local, server_pending, local_pending, problem) < 0) return -1;
    if (below_server != child->m_server_refs || below_local != child->m_local_refs) {
      return fail("reference counts of " + child->m_name + ": " + std::to_string(child->m_server_refs) + "/" +
                  std::to_string(child->m_local_refs) + " but recount " + std::to_string(below_server) + "/" +
                  std::to_string(below_local));
    }
    *server_processing += below_server;
    *local_processing += below_local;
    // The child itself counts toward dir's totals but not toward its own stored counts.
    if (child->m_status == NODE_PROCESSING) ++(child->IsServer() ? *server_processing : *local_processing);
    if (pending(child->m_status)) {
      ++(child->IsServer() ? *server_pending : *local_pending);
      *bytes += child->TransferBytes();
    }
  }
  if (previous_child != dir->m_last_child) return fail("broken last child in " + dir->m_name);
  if (!cursor_seen) return fail("child cursor outside its list in " + dir->m_name);
  if (children != dir->m_child_index.size()) return fail("child index size in " + dir->m_name);
  return 0;
}

// Recounts the whole tree under the lock and compares the results with the stored counters.
// Returns 0 when all agree, or -1 with the first mismatch written to problem if one is given.
int EventTree::Verify(std::string* problem) {
  MutexLock lock(&m_mutex);
  int32_t server_processing = 0, local_processing = 0, server_pending = 0, local_pending = 0;
  m_verify_waiting = m_verify_waiting_local_removals = 0;
  m_verify_bytes = 0;
  if (VerifyDir(m_root, &server_processing, &local_processing, &server_pending, &local_pending, problem) < 0)
    return -1;
  // AdjustRefs never touches the root, so any count found there is wrong.
  if (m_root->m_server_refs != 0 || m_root->m_local_refs != 0) {
    if (problem) *problem = "root holds reference counts";
    return -1;
  }
  // Pending here means waiting, processing or dirty, the same set AdjustCount tracks.
  if (server_pending != ServerEventCount() || local_pending != LocalEventCount()) {
    if (problem) {
      *problem = "tree counters " + std::to_string(ServerEventCount()) + "/" + std::to_string(LocalEventCount()) +
                 " but recount " + std::to_string(server_pending) + "/" + std::to_string(local_pending);
    }
    return -1;
  }
  if (m_verify_waiting != m_waiting || m_verify_waiting_local_removals != m_waiting_local_removals) {
    if (problem) {
      *problem = "waiting counters " + std::to_string(m_waiting) + "/" + std::to_string(m_waiting_local_removals) +
                 " but recount " + std::to_string(m_verify_waiting) + "/" +
                 std::to_string(m_verify_waiting_local_removals);
    }
    return -1;
  }
  if (m_verify_bytes != PendingBytes()) {
    if (problem) {
      *problem = "pending bytes " + std::to_string(PendingBytes()) + " but recount " + std::to_string(m_verify_bytes);
    }
    return -1;
  }
  return 0;
}

}  // namespace tide
