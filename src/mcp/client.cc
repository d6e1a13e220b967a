/*
 * Speaks JSON-RPC 2.0 to one tool server over a Transport. connect starts the transport with
 * receive and on_closed as its callbacks, then runs the initialize handshake. request reserves a
 * numbered slot in pending_, sends, and waits on answered_ until handle, running on a transport
 * thread, fills that slot, or until timeout or Ctrl-C. Server requests are answered in handle
 * through the Handlers. on_closed keeps the first reason the connection ended and fails every
 * waiting request with it; after that, new requests fail at once.
 */
#include "mcp/client.h"

#include <thread>

#include "util/concat.h"
#include "util/interrupt.h"

namespace morvu::mcp {

namespace {

// Longest single wait, so an unanswered request notices the interrupt flag within about 50 ms.
constexpr auto interrupt_poll = std::chrono::milliseconds(50);
// Standard JSON-RPC error codes, sent back to the server through respond.
constexpr int method_not_found = -32601;
constexpr int invalid_request = -32600;
constexpr std::string_view client_version = "0.1.0";

// A message that claims to be JSON-RPC 2.0 and is an object.
bool jsonrpc_object(const json::Value& message) {
  // A message failing this check, even one element of a batch, closes the whole connection in
  // handle.
  const json::Value* version = json::member(message, "jsonrpc");
  return message.is_object() && version != nullptr && version->is_string() &&
         version->get_ref<const std::string&>() == "2.0";
}

// Example: {"message":"boom","code":-32000} gives "boom (-32000)". A missing or non-string message
// gives "error", and a non-integer code is left out.
std::string error_text(const json::Value& error) {
  const json::Value* message = json::member(error, "message");
  const json::Value* code = json::member(error, "code");
  std::string text = message != nullptr && message->is_string() ? message->get<std::string>() : "error";
  if (code != nullptr && code->is_number_integer()) text = concat(text, " (", code->get<std::int64_t>(), ")");
  return text;
}

}  // namespace

// Exactly these four revisions are accepted; connect refuses any other revision the server names.
bool supported_protocol_version(std::string_view version) {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26" || version == "2024-11-05";
}

Client::Client(std::unique_ptr<Transport> transport, Handlers handlers)
    : transport_(std::move(transport)), handlers_(std::move(handlers)) {}

// Destroying the client shuts the transport down and fails any request still waiting.
Client::~Client() { shutdown(); }

std::expected<std::string, std::string> Client::connect(std::chrono::milliseconds timeout) {
  // From here on, incoming text reaches receive and transport failures reach on_closed, both on
  // transport threads.
  auto started = transport_->start([this](std::string_view text) { receive(text); },
                                   [this](const std::string& reason) { on_closed(reason); });
  if (!started) {
    // Marking the connection closed makes every later request fail at once with the start error.
    on_closed(started.error());
    return std::unexpected(std::move(started.error()));
  }
  json::Value params = {{"protocolVersion", std::string(latest_protocol_version)},
                        {"capabilities", json::Value::object()},
                        {"clientInfo", {{"name", "morvu"}, {"version", std::string(client_version)}}}};
  // Elicitation is offered only when a handler exists to answer server requests.
  if (handlers_.server_request) params["capabilities"]["elicitation"] = json::Value::object();
  // The handshake is not interruptible: only the timeout ends it early.
  auto answer = request("initialize", std::move(params), timeout, false);
  if (!answer) return std::unexpected(std::move(answer.error().message));
  const json::Value* version = json::member(*answer, "protocolVersion");
  if (version == nullptr || !version->is_string()) return std::unexpected("the server named no protocol revision");
  std::string agreed = version->get<std::string>();
  if (!supported_protocol_version(agreed)) {
    return std::unexpected(concat("the server speaks protocol revision ", agreed, ", which morvu does not"));
  }
  // The transport gets the agreed revision before notifications/initialized is sent. The HTTP
  // transport therefore sends that header on the notification, and the notification is what starts
  // its listening stream.
  transport_->set_protocol_version(agreed);
  notify("notifications/initialized", json::Value::object());
  return agreed;
}

std::expected<std::vector<RemoteTool>, Failure> Client::list_tools(std::chrono::milliseconds timeout) {
  std::vector<RemoteTool> tools;
  std::optional<std::string> cursor;
  // A server that hands out cursors forever must not hold morvu in this loop.
  for (int page = 0; page < 1000; ++page) {
    json::Value params = json::Value::object();
    if (cursor) params["cursor"] = *cursor;
    auto answer = request("tools/list", std::move(params), timeout, false);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const json::Value* listed = json::member(*answer, "tools");
    if (listed == nullptr || !listed->is_array()) {
      // A page without a tools array fails the whole listing, and tools from earlier pages are
      // dropped.
      return std::unexpected(Failure{FailureKind::closed, "tools/list answered without a list of tools"});
    }
    for (const json::Value& tool : *listed) {
      const json::Value* name = json::member(tool, "name");
      // Entries without a string name are skipped. Description defaults to empty and the schema to
      // {"type":"object"}.
      if (name == nullptr || !name->is_string()) continue;
      RemoteTool remote{name->get<std::string>(), "", json::Value{{"type", "object"}}};
      if (const json::Value* description = json::member(tool, "description"); description && description->is_string()) {
        remote.description = description->get<std::string>();
      }
      if (const json::Value* schema = json::member(tool, "inputSchema"); schema && schema->is_object()) {
        remote.input_schema = *schema;
      }
      tools.push_back(std::move(remote));
    }
    const json::Value* next = json::member(*answer, "nextCursor");
    // A missing or non-string nextCursor ends the listing.
    if (next == nullptr || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  return tools;
}

std::expected<json::Value, Failure> Client::call_tool(const std::string& name, const json::Value& arguments,
                                                      std::chrono::milliseconds timeout) {
  // Arguments that are not an object are sent as {}.
  json::Value params = {{"name", name}, {"arguments", arguments.is_object() ? arguments : json::Value::object()}};
  // Interruptible: Ctrl-C sends notifications/cancelled and returns kind cancelled.
  return request("tools/call", std::move(params), timeout, true);
}

std::expected<json::Value, Failure> Client::request(const std::string& method, json::Value params,
                                                    std::chrono::milliseconds timeout, bool interruptible) {
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    // Once the connection has closed, no id is taken and nothing is sent.
    if (!closed_reason_.empty()) return std::unexpected(Failure{FailureKind::closed, closed_reason_});
    id = next_id_++;
    // The slot must exist before sending. handle drops answers whose id is not in pending_, and
    // the answer can arrive on a transport thread before send returns.
    pending_[id];
  }
  json::Value message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!send_value(message)) {
    std::lock_guard lock(mutex_);
    // send_value may already have run on_closed; its reason is then returned instead of "cannot
    // send".
    pending_.erase(id);
    return std::unexpected(Failure{FailureKind::closed, closed_reason_.empty() ? "cannot send" : closed_reason_});
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    // on_closed fills unanswered slots with a closed failure, so a dropped connection also wakes
    // this wait and ends it here.
    Pending& slot = pending_[id];
    if (slot.result || slot.failure) {
      Pending done = std::move(slot);
      pending_.erase(id);
      if (done.failure) return std::unexpected(std::move(*done.failure));
      return std::move(*done.result);
    }
    const bool interrupted = interruptible && interrupt_requested();
    const bool expired = std::chrono::steady_clock::now() >= deadline;
    if (interrupted || expired) {
      // The slot is erased first, so a late answer finds none and handle ignores it.
      pending_.erase(id);
      // Unlocked before notify: a failing send calls on_closed, which locks mutex_ itself.
      lock.unlock();
      notify("notifications/cancelled",
             {{"requestId", id}, {"reason", interrupted ? "interrupted by the user" : "timed out"}});
      if (interrupted) return std::unexpected(Failure{FailureKind::cancelled, "(cancelled)"});
      return std::unexpected(Failure{FailureKind::timeout, "timed out"});
    }
    // Waits at most one poll slice so the interrupt flag and deadline are rechecked. With 120 ms
    // left it waits 50, 50, then 20 ms.
    answered_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                 interrupt_poll, deadline - std::chrono::steady_clock::now()));
  }
}

// The outcome is ignored; a failed transport send has already closed the connection inside
// send_value.
void Client::notify(const std::string& method, json::Value params) {
  json::Value message = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  (void)send_value(message);
}

bool Client::send_value(const json::Value& message) {
  auto text = json::write(message);
  // A message that cannot be serialized fails only this send; the connection stays open.
  if (!text) return false;
  auto sent = transport_->send(std::move(*text));
  if (!sent) {
    // A failed transport send is taken as the end of the connection.
    on_closed(sent.error());
    return false;
  }
  return true;
}

std::string Client::closed_reason() const {
  std::lock_guard lock(mutex_);
  return closed_reason_;
}

void Client::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Later calls, such as the destructor's after an explicit shutdown, do nothing.
    if (shut_down_) return;
    // Set before on_closed, so the closed handler does not run for a shutdown the caller asked
    // for.
    shut_down_ = true;
  }
  transport_->shutdown();
  // Fails every waiting request with this reason, unless the connection had already closed for
  // another.
  on_closed("the connection was closed");
}

void Client::receive(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    on_closed(concat("the server sent a message that is not JSON: ", parsed.error()));
    return;
  }
  // A JSON array is a batch; each element is handled as its own message.
  if (parsed->is_array()) {
    for (const json::Value& message : *parsed) handle(message);
  } else {
    handle(*parsed);
  }
}

void Client::handle(const json::Value& message) {
  if (!jsonrpc_object(message)) {
    on_closed("the server sent a message that is not JSON-RPC 2.0");
    return;
  }
  const json::Value* id = json::member(message, "id");
  const json::Value* method = json::member(message, "method");
  if (method != nullptr && method->is_string()) {
    const std::string& name = method->get_ref<const std::string&>();
    const json::Value* found = json::member(message, "params");
    const json::Value params = found != nullptr ? *found : json::Value::object();
    // A message without an id is a notification and gets no answer; only tools/list_changed
    // reaches a handler.
    if (id == nullptr) {
      if (name == "notifications/tools/list_changed" && handlers_.tools_changed) handlers_.tools_changed();
      return;  // other notifications (progress, log messages, cancellations) need nothing
    }
    if (name == "ping") {
      respond(*id, json::Value::object());
      return;
    }
    if (handlers_.server_request) {
      // A nullopt from the handler falls through to method not found.
      if (auto answer = handlers_.server_request(name, params)) {
        respond(*id, std::move(*answer));
        return;
      }
    }
    respond(*id, std::unexpected(std::pair<int, std::string>{method_not_found, concat("Method not found: ", name)}));
    return;
  }
  // Past this point the message is an answer. Only integer ids can be ours, since request numbers
  // its messages from next_id_.
  if (id == nullptr || !id->is_number_integer()) {
    // An answer to nothing we asked: only a malformed request of ours gets an
    // error without an id; nothing waits for it.
    if (id != nullptr && !id->is_null()) respond(*id, std::unexpected(std::pair<int, std::string>{invalid_request, "Invalid request"}));
    return;
  }
  const std::int64_t number = id->get<std::int64_t>();
  std::lock_guard lock(mutex_);
  const auto slot = pending_.find(number);
  if (slot == pending_.end()) return;  // late: timed out or cancelled meanwhile
  // When a message carries both error and result, the error wins.
  if (const json::Value* error = json::member(message, "error"); error != nullptr) {
    slot->second.failure = Failure{FailureKind::remote, error_text(*error)};
  } else if (const json::Value* result = json::member(message, "result"); result != nullptr) {
    slot->second.result = *result;
  } else {
    slot->second.failure = Failure{FailureKind::remote, "the server answered with neither a result nor an error"};
  }
  // Wakes every waiting request; each one checks only its own slot.
  answered_.notify_all();
}

void Client::respond(const json::Value& id, std::expected<json::Value, std::pair<int, std::string>> outcome) {
  // The id is echoed exactly as the server sent it, whatever its JSON type.
  json::Value message = {{"jsonrpc", "2.0"}, {"id", id}};
  if (outcome) {
    message["result"] = std::move(*outcome);
  } else {
    message["error"] = {{"code", outcome.error().first}, {"message", outcome.error().second}};
  }
  (void)send_value(message);
}

void Client::on_closed(const std::string& reason) {
  std::function<void(const std::string&)> closed;
  {
    std::lock_guard lock(mutex_);
    // Only the first reason is kept; later calls, including the one from shutdown, change nothing.
    if (!closed_reason_.empty()) return;
    // An empty reason is stored as text, so that an empty closed_reason_ always means the
    // connection is open.
    closed_reason_ = reason.empty() ? "the connection ended" : reason;
    for (auto& [id, slot] : pending_) {
      // Slots that were already answered keep their result.
      if (!slot.result && !slot.failure) slot.failure = Failure{FailureKind::closed, closed_reason_};
    }
    answered_.notify_all();
    // The handler is copied under the lock and run after releasing it. It receives the reason as
    // passed, not the substituted text.
    if (!shut_down_) closed = handlers_.closed;
  }
  if (closed) closed(reason);
}

}  // namespace morvu::mcp
