// The owner's side of channels the server opens: forwarded-tcpip channels for the connection's
// remote forwards. libssh queues every channel open of the server as a message (it has no
// callback for this kind on a client), so each pass takes the queued messages and either
// accepts the channel and hands it to the connection's handler, or refuses it.
#include <libssh/server.h>  // the message accessors and the default reply, which clients may call too

#include <asio/post.hpp>

#include "engine/ssh/session_owner.h"

namespace pelk::ssh {

void SessionOwner::step_incoming() {
  // Until a listener exists the server has no reason to open channels to us, and looking costs
  // a poll of the socket per pass.
  if (!listening_) return;
  for (;;) {
    ssh_message msg = ssh_message_get(session_);
    if (!msg) break;
    dirty_ = true;
    if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN &&
        ssh_message_subtype(msg) == SSH_CHANNEL_FORWARDED_TCPIP && incoming_handler_) {
      accept_forwarded(msg);
    } else {
      // Anything else the server asks of a client (other channel kinds, global requests) gets
      // libssh's refusal.
      ssh_message_reply_default(msg);
    }
    ssh_message_free(msg);
    if (!check_session()) return;
  }
}

void SessionOwner::accept_forwarded(ssh_message msg) {
  IncomingChannel incoming;
  if (const char* a = ssh_message_channel_request_open_destination(msg)) incoming.address = a;
  incoming.port = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg));
  if (const char* o = ssh_message_channel_request_open_originator(msg)) incoming.originator = o;
  incoming.originator_port = static_cast<std::uint32_t>(ssh_message_channel_request_open_originator_port(msg));
  auto connection = connection_.lock();
  if (!connection) {
    ssh_message_reply_default(msg);
    return;
  }
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
  if (!channel) return;
  auto rec = std::make_unique<ChannelRecord>();
  rec->id = next_channel_id_++;
  rec->owner = this;
  rec->kind = ChannelKind::ForwardedTcpip;
  rec->channel = channel;
  rec->opening = false;
  rec->core = std::make_shared<detail::ChannelCore>();
  rec->core->id = rec->id;
  rec->connection = connection;
  attach_callbacks(*rec);
  auto handle = std::make_shared<detail::ChannelHandle>();
  handle->connection = std::move(connection);
  handle->core = rec->core;
  channels_.emplace(rec->id, std::move(rec));
  incoming.channel = Channel(std::move(handle));
  incoming.executor = io_;
  // The handler runs off the strand: it may post back to us at once.
  asio::post(io_, [handler = incoming_handler_, incoming = std::move(incoming)]() mutable { handler(std::move(incoming)); });
}

}  // namespace pelk::ssh
