// What the run program adds to a room error: the one setting a user has to fix, and the
// check of --room-url before anything is joined.
#pragma once

#include <string>
#include <string_view>

namespace teleop::tools {

// One line naming what to fix for a join error the room client reported (a refused token,
// an unknown room, an ICE server list that does not decipher, a certificate that is not
// trusted or names another host, a host name that does not resolve, nothing listening at
// --room-url, http:// to an https port); empty when the error points at none of them.
std::string room_error_hint(std::string_view error);

// Why `url` cannot be the signalling base of --room-url, or empty when it can: it must be
// an https:// URL with a host, or http:// on this host (localhost, 127.x.x.x, [::1]).
std::string room_url_problem(std::string_view url);

}  // namespace teleop::tools
