// The units whose events wait to go out: one exchange can give several
// events (back online, outputs confirmed), and a room sends a unit's news
// once, after the last of them, from the state that event carried. The
// batch goes to `flush` on the loop's next turn; never after this is gone.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace karveld {

class PendingUnits {
public:
    using Flush = std::function<void(const std::set<std::string> &ids)>;
    PendingUnits(boost::asio::io_context &loop, Flush flush) : loop_(loop), flush_(std::move(flush)) {}

    void add(const std::string &id) {
        ids_.insert(id);
        if (posted_) return;
        posted_ = true;
        boost::asio::post(loop_, [this, alive = std::weak_ptr<int>(alive_)] {
            if (alive.expired()) return;
            posted_ = false;
            std::set<std::string> batch;
            batch.swap(ids_);
            flush_(batch);
        });
    }
    void erase(const std::string &id) { ids_.erase(id); }

private:
    boost::asio::io_context &loop_;
    Flush flush_;
    std::set<std::string> ids_;
    bool posted_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace karveld
