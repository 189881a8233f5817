#include "sync/server_connection.h"

#include <cstring>

#include "core/logger.h"

namespace tide {
namespace {

// The exchange code is shared by the syncers and the workers, and every
// line must carry the caller's module tag and obey the caller's log level,
// so the tag is a run-time argument here rather than the usual macro.
#define MLOG(module, level, level_name, fmt, ...)                                                   \
  ::tide::Logger::Log(level, (module).m_component, "[" level_name "] %s(%d): " fmt "\n", (module).m_tag, \
                      __LINE__ __VA_OPT__(, ) __VA_ARGS__)

void MarkBroken(ServerConnection* connection) {
  connection->m_channel.Close();
  connection->m_conn_num = -1;
}

}  // namespace

ConnectionPool& ConnectionPool::Instance() {
  static ConnectionPool pool;
  return pool;
}

int ConnectionPool::Initialize(int count) {
  if (count < 1) return -1;
  MutexLock lock(&m_mutex);
  m_free.clear();
  m_owned.clear();
  for (int i = 0; i < count; ++i) {
    m_owned.push_back(std::make_unique<ServerConnection>());
    m_free.push_back(m_owned.back().get());
  }
  m_available.notify_all();
  return 0;
}

ServerConnection* ConnectionPool::Take() {
  MutexLock lock(&m_mutex);
  ++m_takers_waiting;
  while (m_free.empty()) m_available.wait(m_mutex);
  --m_takers_waiting;
  ServerConnection* connection = m_free.front();
  m_free.pop_front();
  return connection;
}

void ConnectionPool::GiveBack(ServerConnection* connection) {
  if (connection == nullptr) return;
  const void* to_wake = nullptr;
  {
    MutexLock lock(&m_mutex);
    m_free.push_back(connection);
    to_wake = CallFirstQueuedLocked();
  }
  if (to_wake != nullptr) WakeWord::WakeOne(to_wake);
  m_available.notify_one();
}

const void* ConnectionPool::CallFirstQueuedLocked() {
  if (m_free.empty() || m_queued.empty()) return nullptr;
  // Under the mutex the caller cannot have left: a queued exchange returns
  // only once carried (off the queue) or carrying (having taken the
  // connection under this mutex).
  QueuedExchange* first = m_queued.front();
  if (!first->m_state.CompareExchange(QueuedExchange::EXCHANGE_WAITING, QueuedExchange::EXCHANGE_TURN)) {
    return nullptr;
  }
  return first->m_state.Address();
}

int ConnectionPool::Exchange(QueuedExchange* mine) {
  m_mutex.Lock();
  m_queued.push_back(mine);
  while (mine->m_state.Load() != QueuedExchange::EXCHANGE_DONE && m_free.empty()) {
    // A call to carry that came while the connection was taken again is
    // spent; a DONE set by a carrier meanwhile must stand.
    mine->m_state.CompareExchange(QueuedExchange::EXCHANGE_TURN, QueuedExchange::EXCHANGE_WAITING);
    m_mutex.Unlock();
    // The carrier sets DONE without the mutex, so the caller wakes once
    // instead of waking to wait again for the mutex its carrier holds.
    mine->m_state.WaitWhile(QueuedExchange::EXCHANGE_WAITING);
    m_mutex.Lock();
  }
  if (mine->m_state.Load() == QueuedExchange::EXCHANGE_DONE) {
    m_mutex.Unlock();
    return mine->m_result;
  }
  ServerConnection* connection = m_free.front();
  m_free.pop_front();
  m_mutex.Unlock();
  // This caller now carries the queue, its own exchange among it.
  bool mine_done = false;
  int carried_after_mine = 0;
  for (;;) {
    QueuedExchange* next = nullptr;
    const void* to_wake = nullptr;
    {
      MutexLock lock(&m_mutex);
      // Once its own answer is in, a caller carries on only for a while,
      // and not at all when a lease (a syncer) waits for the connection.
      bool carry_on = !mine_done || (carried_after_mine < MAX_CARRIED && m_takers_waiting == 0);
      if (carry_on && !m_queued.empty()) {
        next = m_queued.front();
        m_queued.pop_front();
      } else {
        m_free.push_back(connection);
        to_wake = CallFirstQueuedLocked();
      }
    }
    if (next == nullptr) {
      if (to_wake != nullptr) WakeWord::WakeOne(to_wake);
      break;
    }
    int result = CarryExchange(connection, next);
    if (next == mine) {
      mine_done = true;
      mine->m_result = result;
      continue;
    }
    if (mine_done) ++carried_after_mine;
    next->m_result = result;
    // From here on `next` may be gone: its caller can return as soon as it
    // sees DONE. Only its word's address is used to wake it.
    const void* address = next->m_state.Address();
    next->m_state.Store(QueuedExchange::EXCHANGE_DONE);
    WakeWord::WakeOne(address);
  }
  m_available.notify_one();
  return mine->m_result;
}

int ConnectionPool::CarryExchange(ServerConnection* connection, QueuedExchange* exchange) {
  if (connection->m_conn_num == -1 && Connect(connection, SocketPath(), exchange->m_module) < 0) return -1;
  connection->m_channel.SetAbortFlag(exchange->m_abort_flag);
  int result = RunProtocol(connection, exchange->m_command, exchange->m_request, exchange->m_response,
                           exchange->m_module);
  connection->m_channel.SetAbortFlag(nullptr);
  if (result == 0) return 0;
  // A half-finished exchange leaves the stream out of step with the server.
  MarkBroken(connection);
  return result == EXCHANGE_CALLED_OFF ? EXCHANGE_CALLED_OFF : -1;
}

void ConnectionPool::Destroy() {
  MutexLock lock(&m_mutex);
  // Called once every task that could hold a connection has been joined.
  for (auto& connection : m_owned) connection->m_channel.Close();
  m_free.clear();
  m_owned.clear();
}

void ConnectionPool::SetSocketPath(const std::string& path) {
  MutexLock lock(&m_mutex);
  m_socket_path = path.empty() ? SERVER_SOCKET_PATH : path;
}

std::string ConnectionPool::SocketPath() {
  MutexLock lock(&m_mutex);
  return m_socket_path;
}

int RunProtocol(ServerConnection* connection, uint32_t command, Serializable* request, Serializable* response,
                const LogModule& module) {
  Channel* channel = &connection->m_channel;
  auto called_off = [&] {
    if (!channel->Aborted()) return false;
    MLOG(module, LOG_LEVEL_INFO, "INFO", "RunProtocol: exchange called off before the request was out");
    return true;
  };
  if (channel->WriteU32(command) < 0) {
    if (called_off()) return EXCHANGE_CALLED_OFF;
    // The workers have always logged this line without the error text; the
    // syncers add it. Both forms are what people grep the logs for.
    if (strcmp(module.m_tag, "worker") == 0) {
      MLOG(module, LOG_LEVEL_ERROR, "ERROR", "RunProtocol: fail to send command");
    } else {
      MLOG(module, LOG_LEVEL_ERROR, "ERROR", "RunProtocol: fail to send command (%s)", "I/O error");
    }
    return -1;
  }
  if (request->Send(channel) < 0) {
    if (called_off()) return EXCHANGE_CALLED_OFF;
    MLOG(module, LOG_LEVEL_ERROR, "ERROR", "RunProtocol: fail to send request");
    return -1;
  }
  // Once the request is out, the server acts on it whatever we do: its
  // answer is read even when the work was called off meanwhile (a newer
  // change of the path), or the daemon would not know what the server now
  // holds and the server's copy would come back under the old name. Only
  // the channel's own time-out ends the wait.
  channel->SetAbortFlag(nullptr);
  if (response->Recv(channel) < 0) {
    MLOG(module, LOG_LEVEL_ERROR, "ERROR", "RunProtocol: fail to recv response");
    return -1;
  }
  return 0;
}

int Connect(ServerConnection* connection, const std::string& socket_path, const LogModule& module) {
  NConnectRequest request;
  NConnectResponse response;
  MarkBroken(connection);
  if (connection->m_channel.Open(socket_path) < 0) {
    MLOG(module, LOG_LEVEL_ERROR, "ERROR", "fail to connection to server.");
    return -1;
  }
  if (RunProtocol(connection, SERVER_CMD_CONNECT, &request, &response, module) < 0) {
    MLOG(module, LOG_LEVEL_ERROR, "ERROR", "fail to run connect protocol.");
    MarkBroken(connection);
    return -1;
  }
  if (response.m_error_code != 0) {
    MLOG(module, LOG_LEVEL_ERROR, "ERROR", "connect protocol: response %u", response.m_error_code);
    MarkBroken(connection);
    return -1;
  }
  connection->m_conn_num = static_cast<int32_t>(response.m_conn_num);
  MLOG(module, LOG_LEVEL_INFO, "INFO", "connection with server #%d has been established.", connection->m_conn_num);
  return 0;
}

ConnectionLease::ConnectionLease(ConnectionPool& pool) : m_pool(pool), m_connection(pool.Take()) {}

ConnectionLease::~ConnectionLease() {
  if (!m_finished) MarkBroken(m_connection);
  m_pool.GiveBack(m_connection);
}

int ConnectionLease::EnsureConnected(const LogModule& module) {
  if (m_connection->m_conn_num != -1) return 0;
  return Connect(m_connection, m_pool.SocketPath(), module);
}

int RunServerExchange(ConnectionPool& pool, uint32_t command, Serializable* request, Serializable* response,
                      const std::atomic<int>* abort_flag, const LogModule& module,
                      const std::function<void()>& on_answer) {
  if (!on_answer) {
    QueuedExchange exchange(command, request, response, abort_flag, module);
    return pool.Exchange(&exchange);
  }
  ConnectionLease lease(pool);
  if (lease.EnsureConnected(module) < 0) return -1;
  lease->m_channel.SetAbortFlag(abort_flag);
  int result = RunProtocol(lease.Get(), command, request, response, module);
  lease->m_channel.SetAbortFlag(nullptr);
  if (result < 0) return result == EXCHANGE_CALLED_OFF ? EXCHANGE_CALLED_OFF : -1;
  lease.Finished();
  if (on_answer) on_answer();
  return 0;
}

}  // namespace tide
