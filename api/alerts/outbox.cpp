#include "alerts/alerts.hpp"

namespace alerts {

namespace {

// The time over which raised events of one kind are counted against
// CORVEL_ALERT_RATE_PER_MINUTE, and that a summary of those beyond collects.
constexpr long kSummarySeconds = 60;

}  // namespace

bool is_postgresql() {
    return py::str(djglue::global("django.db", "connection").attr("vendor")).equal(py::str("postgresql"));
}

// Writes the deliveries of `events` (saved) to `channel`: one each, or one
// summary of them all when there are more than CORVEL_ALERT_BATCH.
void plan_deliveries(py::handle channel, py::list events, py::object now) {
    if (py::len(events) == 0) {
        return;
    }
    py::object AlertDelivery = djglue::model("AlertDelivery");
    long batch = djglue::setting("CORVEL_ALERT_BATCH").cast<long>();
    if (static_cast<long>(py::len(events)) > batch) {
        py::object delivery = AlertDelivery("message_id"_a = djglue::global("uuid", "uuid4")(), "summary"_a = true,
                                            "channel"_a = channel, "next_attempt_at"_a = now, "created"_a = now);
        delivery.attr("save")();
        delivery.attr("events").attr("add")(*events);
        return;
    }
    // Each delivery with the link to its event: a delivery's id is made
    // with the record (AlertDelivery.id's default), before it is written.
    py::object Through = AlertDelivery.attr("events").attr("through");
    py::list deliveries, links;
    for (py::handle event : events) {
        py::object delivery = AlertDelivery("message_id"_a = event.attr("id"), "channel"_a = channel,
                                            "next_attempt_at"_a = now, "created"_a = now);
        deliveries.append(delivery);
        links.append(Through("alertdelivery_id"_a = delivery.attr("pk"), "alertevent_id"_a = event.attr("pk")));
    }
    AlertDelivery.attr("objects").attr("bulk_create")(deliveries);
    Through.attr("objects").attr("bulk_create")(links);
}

// Plans the delivery of one raised event (saved) to `channel`: a message of
// its own while the channel got fewer than CORVEL_ALERT_RATE_PER_MINUTE
// messages of the event's kind in the last minute; past that, a place in
// the summary of that kind that collects a minute's events and is sent when
// the minute is over. So anyone who can make events (a device's first
// report, a sign-in) floods no channel: at most the rate and one summary a
// minute for each kind.
void plan_raised(py::handle channel, py::handle event, py::object now) {
    py::object Deliveries = djglue::model("AlertDelivery").attr("objects");
    py::object kind = event.attr("kind");
    py::object minute = djglue::global("datetime", "timedelta")("seconds"_a = kSummarySeconds);
    long rate = djglue::setting("CORVEL_ALERT_RATE_PER_MINUTE").cast<long>();
    long recent =
        Deliveries.attr("filter")("channel"_a = channel, "created__gt"_a = now - minute, "events__kind"_a = kind)
            .attr("values")("pk")
            .attr("distinct")()
            .attr("count")()
            .cast<long>();
    if (recent < rate) {
        py::list one;
        one.append(event);
        plan_deliveries(channel, one, now);
        return;
    }
    // A summary still collecting: not yet due, never tried. Locked, so that a
    // sender cannot claim it between this read and the event's joining it.
    py::object open = Deliveries
                          .attr("filter")("channel"_a = channel, "summary"_a = true, "status"_a = "pending",
                                          "attempts"_a = 0, "next_attempt_at__gt"_a = now, "events__kind"_a = kind)
                          .attr("order_by")("next_attempt_at");
    if (is_postgresql()) {
        open = open.attr("select_for_update")("of"_a = py::make_tuple("self"));
    }
    py::object summary = open.attr("first")();
    if (summary.is_none()) {
        summary = djglue::model("AlertDelivery")("message_id"_a = djglue::global("uuid", "uuid4")(), "summary"_a = true,
                                                 "channel"_a = channel, "next_attempt_at"_a = now + minute,
                                                 "created"_a = now);
        summary.attr("save")();
    }
    summary.attr("events").attr("add")(event);
}

}  // namespace alerts
