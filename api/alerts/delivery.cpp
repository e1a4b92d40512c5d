#include "alerts/alerts.hpp"

#include "core/clock.hpp"

#include <algorithm>

namespace alerts {

namespace {

// Back-off after a failed attempt: 30 s, doubling, at most an hour.
constexpr long kFirstRetrySeconds = 30;
constexpr long kLongestRetrySeconds = 3600;
// A delivery not sent within this long of being made is given up.
constexpr long kDeliveryHours = 24;

// Longer than any one sending takes: a webhook and an e-mail have
// CORVEL_ALERT_TIMEOUT in all, beside looking up the receiver's name.
long lease_seconds() { return 6 * djglue::setting("CORVEL_ALERT_TIMEOUT").cast<long>(); }

// Claims the next due delivery of one channel: it is taken by moving its
// next attempt a lease ahead, conditionally on the attempt it had, so that
// of two processes only one takes it (PostgreSQL's SKIP LOCKED also keeps
// them from waiting on each other's rows). One at a time: a process that
// dies leaves only the delivery it was sending to wait for its lease.
// Returns the claimed id, or None when none is due.
py::object claim_next(py::handle channel_pk) {
    py::object Deliveries = djglue::model("AlertDelivery").attr("objects");
    // Whether one was due, and its id if this process took it.
    struct Claim {
        bool due;
        py::object pk;
    };
    while (true) {
        py::object now = core::clock::now();
        Claim claim = djglue::atomic([&] {
            py::object due =
                Deliveries
                    .attr("filter")("channel_id"_a = channel_pk, "status"_a = "pending", "next_attempt_at__lte"_a = now)
                    .attr("order_by")("next_attempt_at");
            if (is_postgresql()) {
                due = due.attr("select_for_update")("skip_locked"_a = true);
            }
            py::object row = due.attr("values_list")("pk", "next_attempt_at").attr("first")();
            if (row.is_none()) {
                return Claim{false, py::none()};
            }
            py::int_ taken =
                Deliveries
                    .attr("filter")("pk"_a = row[py::int_(0)], "status"_a = "pending",
                                    "next_attempt_at"_a = row[py::int_(1)])
                    .attr("update")("next_attempt_at"_a =
                                        now + djglue::global("datetime", "timedelta")("seconds"_a = lease_seconds()),
                                    "attempts"_a = djglue::global("django.db.models", "F")("attempts") + py::int_(1));
            return Claim{true, taken.cast<long>() == 1 ? py::object(row[py::int_(0)]) : py::object(py::none())};
        });
        if (!claim.due || !claim.pk.is_none()) {
            return claim.pk;
        }
        // Another process took that one between the read and the update.
    }
}

// Sends one claimed delivery; returns whether it was sent. Any exception of
// the sending (DeliveryFailed above all) is a failed attempt:
// retried with back-off, given up 24 hours after the delivery was made.
bool deliver_one(py::handle pk) {
    py::object Deliveries = djglue::model("AlertDelivery").attr("objects");
    py::object delivery = Deliveries.attr("select_related")("channel").attr("filter")("pk"_a = pk).attr("first")();
    if (delivery.is_none()) {
        return false;
    }
    py::object error = py::none();
    try {
        send(delivery.attr("channel"), message_of(delivery));
    } catch (const DeliveryFailed &e) {
        error = py::str(e.what());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        py::str text(e.value());
        error = py::bool_(text) ? text : py::str(e.type().attr("__name__"));
    }
    py::object now = core::clock::now();
    py::object row = Deliveries.attr("filter")("pk"_a = pk);
    if (error.is_none()) {
        row.attr("update")("status"_a = "sent", "sent_at"_a = now, "last_error"_a = "");
        return true;
    }
    long attempts = std::max<long>(1, delivery.attr("attempts").cast<long>());
    long delay = kFirstRetrySeconds;
    for (long i = 1; i < attempts && delay < kLongestRetrySeconds; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, kLongestRetrySeconds);
    if (now - delivery.attr("created") >= djglue::global("datetime", "timedelta")("hours"_a = kDeliveryHours)) {
        row.attr("update")("status"_a = "given_up", "last_error"_a = error);
    } else {
        row.attr("update")("next_attempt_at"_a = now + djglue::global("datetime", "timedelta")("seconds"_a = delay),
                           "last_error"_a = error);
    }
    return false;
}

struct Delivered {
    long sent = 0, failed = 0;
};

// Sends one channel's due deliveries, oldest first, until none is due.
Delivered deliver_channel(py::handle channel_pk) {
    Delivered done;
    for (py::object pk = claim_next(channel_pk); !pk.is_none(); pk = claim_next(channel_pk)) {
        (deliver_one(pk) ? done.sent : done.failed) += 1;
    }
    return done;
}

// The channels that have deliveries due.
py::list channels_due() {
    return py::list(djglue::model("AlertDelivery")
                        .attr("objects")
                        .attr("filter")("status"_a = "pending", "next_attempt_at__lte"_a = core::clock::now())
                        .attr("order_by")()
                        .attr("values_list")("channel_id", "flat"_a = true)
                        .attr("distinct")());
}

}  // namespace

py::tuple deliver_due() {
    Delivered all;
    for (py::handle channel_pk : channels_due()) {
        Delivered done = deliver_channel(channel_pk);
        all.sent += done.sent;
        all.failed += done.failed;
    }
    return py::make_tuple(all.sent, all.failed);
}

namespace {

// run_alerts' senders: a thread for each channel with deliveries due, so
// that a receiver that stalls holds up its own channel's messages only,
// and the detector's cycles go on meanwhile. Only run_alerts starts them:
// a web server's request never does.
class Senders {
  public:
    // Starts a thread for each channel with deliveries due that has none
    // running.
    void start_due() {
        py::object threading = py::module_::import("threading");
        for (py::handle channel_pk : channels_due()) {
            py::object running = running_.attr("get")(channel_pk);
            if (!running.is_none() && py::bool_(running.attr("is_alive")())) {
                continue;
            }
            py::list results = results_;
            py::object pk = py::reinterpret_borrow<py::object>(channel_pk);
            py::cpp_function work([pk, results]() mutable {
                try {
                    Delivered done = deliver_channel(pk);
                    results.append(py::make_tuple(done.sent, done.failed));
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_Exception)) {
                        throw;
                    }
                    djglue::global("logging", "getLogger")("corvel.alerts")
                        .attr("error")("sending to channel %s failed: %s: %s", pk, e.type().attr("__name__"),
                                       py::str(e.value()));
                }
                // This thread's own connections (Django keeps one per thread).
                djglue::global("django.db", "connections").attr("close_all")();
            });
            py::object thread = threading.attr("Thread")("target"_a = work, "daemon"_a = true,
                                                         "name"_a = py::str("corvel-alerts-channel-{}").format(pk));
            thread.attr("start")();
            running_[pk] = thread;
        }
    }

    // Waits for every thread; returns what they sent and failed since the last call.
    py::tuple join_all() {
        for (auto item : running_) {
            item.second.attr("join")();
        }
        running_.clear();
        long sent = 0, failed = 0;
        for (py::handle result : results_) {
            sent += result[py::int_(0)].cast<long>();
            failed += result[py::int_(1)].cast<long>();
        }
        results_.attr("clear")();
        return py::make_tuple(sent, failed);
    }

    // Forgets what finished threads did (run_alerts' loop does not count).
    void forget_results() { results_.attr("clear")(); }

  private:
    py::dict running_;  // channel pk -> its thread
    py::list results_;  // (sent, failed) of each finished thread
};

}  // namespace

py::dict run_cycle() {
    long events = detect();
    Senders senders;
    senders.start_due();
    py::tuple delivered = senders.join_all();
    return py::dict("events"_a = events, "sent"_a = delivered[0], "failed"_a = delivered[1]);
}

// run_alerts' loop: a cycle of the detector every `interval` seconds, and
// senders started for the channels with deliveries due. A cycle that fails
// (the database restarting, say) is logged and the next one tries again.
void run_forever(double interval) {
    py::object log = djglue::global("logging", "getLogger")("corvel.alerts");
    py::object sleep = djglue::global("time", "sleep");
    Senders senders;
    while (true) {
        djglue::global("django.db", "close_old_connections")();
        try {
            detect();
            senders.start_due();
            senders.forget_results();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            log.attr("error")("alert cycle failed: %s: %s", e.type().attr("__name__"), py::str(e.value()));
            djglue::global("django.db", "connections").attr("close_all")();
        }
        sleep(interval);
    }
}

}  // namespace alerts
