#include "room.h"

namespace karveld {

WebRoom::WebRoom(boost::asio::io_context &loop, engine::Engine &engine, const Config &config, Log &log,
                 HistoryRoom *history, Figures *figures)
    : loop_(loop), engine_(engine), log_(log), section_(config.web), history_(history), figures_(figures) {}

void WebRoom::start() {
    karvel::web::Options o;
    o.listen = section_.listen;
    o.token = section_.token;
    o.readonly_token = section_.readonly_token;
    o.figures = figures_;
    o.log = [this](int level, const std::string &line) { log_.write(static_cast<Log::Level>(level), line); };
    server_ = std::make_unique<karvel::web::Server>(loop_, engine_, history_ ? history_->store() : nullptr, o);
}

void WebRoom::stop(std::function<void()> done) {
    server_.reset();
    done();
}

void WebRoom::reload(const Config &config) {
    const WebSection &next = config.web;
    if (next.listen != section_.listen || next.token != section_.token ||
        next.readonly_token != section_.readonly_token)
        log_.warn("web: a new listen address or token takes a restart");
}

} // namespace karveld
