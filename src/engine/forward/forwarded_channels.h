// What a connection does with the forwarded-tcpip channels the server opens for its remote
// forwards: find the forward's route, count the connection, connect to the target on this
// machine and carry the bytes both ways.
#pragma once

#include <memory>

#include "engine/ssh/client_events.h"
#include "engine/ssh/connection.h"

namespace pelk {

// The handler to install with Connection::on_forwarded_channel. It holds only the tables, never
// the connection (each channel keeps that alive while it is carried).
ssh::IncomingChannelHandler forwarded_channel_handler(std::shared_ptr<RemoteForwards> forwards);

}  // namespace pelk
