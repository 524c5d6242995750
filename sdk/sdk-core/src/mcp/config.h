// How a server is described by a caller: the configuration dict of
// `add_server`, read here as a JSON value into a ServerConfig.
//
// A value with a string "command" is a stdio server ("args": a list of
// strings, "env": a dict of strings, "cwd": a string, each optional).
// Otherwise a string "url" is required and "transport" picks the HTTP
// flavour, ASCII case-insensitive: "sse" (the default), or
// "streamable_http" / "streamable-http" / "http"; "headers" is a dict of
// strings. A member given as None counts as absent. Members of another name
// are left alone (configurations written for other tools carry their own).
//
// A refused value is the text shown to the caller (the binding raises it as
// ValueError): "server config must be a dict", "Invalid server config: must
// have 'command' or 'url'", "Unknown transport: \"x\" (expected 'sse' or
// 'streamable_http')" with the lower-cased name quoted and escaped, and
// "Invalid server config: ..." naming the member that cannot be used: one of
// the wrong type (a str for "args", a number in "env"), both "command" and
// "url", or one only the other kind of server uses ("headers" beside
// "command"). Nothing given is dropped unseen.
#pragma once

#include "json/json.h"
#include "mcp/types.h"

namespace kavro::mcp {

ReadResult<ServerConfig> server_config_from_json(const json::Value& value);

}  // namespace kavro::mcp
