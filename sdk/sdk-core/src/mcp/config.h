// How a server is described by a caller: the configuration dict of
// `add_server`, read here as a JSON value into a ServerConfig.
//
// A value with a string "command" is a stdio server ("args", "env", "cwd"
// optional; members of the wrong type are skipped). Otherwise a string "url"
// is required and "transport" picks the HTTP flavour, ASCII case-insensitive:
// "sse" (the default), or "streamable_http" / "streamable-http" / "http".
// "headers" members that are not strings are skipped.
//
// A refused value is the text shown to the caller (the binding raises it as
// ValueError): "server config must be a dict", "Invalid server config: must
// have 'command' or 'url'", or "Unknown transport: \"x\" (expected 'sse' or
// 'streamable_http')" with the lower-cased name quoted and escaped.
#pragma once

#include "json/json.h"
#include "mcp/types.h"

namespace kavro::mcp {

ReadResult<ServerConfig> server_config_from_json(const json::Value& value);

}  // namespace kavro::mcp
