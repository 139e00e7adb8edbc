// Peer-connection tests run inside a private network namespace that has only loopback, so
// that nothing they do can leave the machine. The test program re-executes itself under
// `unshare -n` (bringing lo up) before main; where no namespace can be made, the tests
// still run, with candidates restricted to 127.0.0.1 (UPnP is always off).
#pragma once

#include <string>

namespace teleop::engine::testing {

// True when this process runs in the private namespace.
bool in_private_network();
// "private network namespace (loopback only)" or "host network, candidates on 127.0.0.1
// only: <why>".
std::string network_note();

}  // namespace teleop::engine::testing
