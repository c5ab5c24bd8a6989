// The fetch tool's way out: one `Send` per call, over the providers' HTTP transport with the
// settings fetch needs (GET, no automatic redirects, https only, fresh connections that are not
// reused, no transfer timeout, the body capped while reading, each connection's address vetted).
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/fetch/fetch_tool.hpp"

namespace tarnwick::tools::fetch {

// A sender for one call with these settings, or the client's error text when none can be built
// (SSL_CERT_FILE or SSL_CERT_DIR naming nothing readable). The roots those name are read once
// and again only when the variables change.
asio::awaitable<std::expected<Send, std::string>> make_sender(FetchTool settings);

}  // namespace tarnwick::tools::fetch
