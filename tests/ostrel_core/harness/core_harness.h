#pragma once

// The harness the core's tests share on Linux and under Wine: sockets, the command
// channel, the web servers and proxy clients, and the core loaded as the client loads it.
#include "native_socket.h"  // first: Winsock's headers go before windows.h

#include "command_channel.h"
#include "core_library.h"
#include "http_test_server.h"
#include "proxy_clients.h"
#include "test_socket.h"
#include "text_file.h"
