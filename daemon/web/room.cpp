#include "room.h"

#include <algorithm>

#include "shared/descriptors.h"

namespace karveld::web {

WebRoom::WebRoom(Daemon &daemon)
    : loop_(daemon.loop), engine_(daemon.engine), log_(daemon.log), section_(daemon.config.web), daemon_(daemon),
      memory_(daemon.memory), share_(karveld::client_share(daemon.config, karveld::descriptor_limit())),
      figures_(&daemon.figures) {}

namespace {
Layouts layouts(const Config &config) {
    Layouts out;
    for (const UnitSection &u : config.units) out[u.unit.id] = layout_of(u.unit);
    return out;
}
} // namespace

std::size_t WebRoom::max_connections() const {
    return std::min(static_cast<std::size_t>(section_.max_connections), share_);
}

void WebRoom::log_limits() const {
    std::string line = "web: at most " + std::to_string(max_connections()) + " connections, " +
                       std::to_string(section_.max_connections_per_peer) + " from one address";
    if (share_ < static_cast<std::size_t>(section_.max_connections))
        line += " (the descriptor limit " + std::to_string(karveld::descriptor_limit()) + " leaves " +
                std::to_string(share_) + " for the web's clients)";
    log_.write(share_ == 0 ? Log::error : Log::info, line);
}

void WebRoom::start() {
    Options o;
    o.listen = section_.listen;
    o.token = section_.token;
    o.readonly_token = section_.readonly_token;
    o.max_connections = max_connections();
    o.max_connections_per_peer = static_cast<std::size_t>(section_.max_connections_per_peer);
    o.figures = figures_;
    o.memory = memory_;
    o.log = &log_;
    o.layouts = layouts(daemon_.config);
    server_ = std::make_unique<Server>(loop_, engine_, daemon_.history, o);
    log_limits();
}

void WebRoom::stop(std::function<void()> done) {
    server_.reset();
    done();
}

void WebRoom::reload(const Config &config) {
    const WebSection &next = config.web;
    // The bounds follow at once: new limits, or units that need more descriptors.
    std::size_t before = max_connections();
    int per_peer = section_.max_connections_per_peer;
    section_.max_connections = next.max_connections;
    section_.max_connections_per_peer = next.max_connections_per_peer;
    share_ = karveld::client_share(config, karveld::descriptor_limit());
    if (!server_) return;
    server_->set_layouts(layouts(config));
    server_->set_limits(max_connections(), static_cast<std::size_t>(section_.max_connections_per_peer));
    if (max_connections() != before || per_peer != section_.max_connections_per_peer) log_limits();
}

} // namespace karveld::web
