#include "alerts/alerts.hpp"

#include "core/clock.hpp"

#include <map>
#include <utility>

namespace alerts {

namespace {

// A device's change of state found in a cycle.
struct Change {
    py::object device_pk;
    py::object rid, uuid, hostname;
    bool offline;
    py::object state_pk;  // its AlertDeviceState row, or None
};

// One cycle of the detector for one rule; returns the events written. The
// rule's watermark is moved first, by a conditional update: of two
// processes that look at one rule at once, one does the cycle.
long detect_for_rule(py::object rule, py::object now) {
    py::object AlertRule = djglue::model("AlertRule");
    py::object States = djglue::model("AlertDeviceState").attr("objects");
    py::object F = djglue::global("django.db.models", "F");
    // Devices last seen before the cutoff are offline for this rule: the
    // online rule, and the rule's grace after it.
    py::object cutoff = core::clock::online_since(now, rule.attr("grace_seconds").cast<long>());
    py::object repeat_since = now - djglue::global("datetime", "timedelta")(
                                        "minutes"_a = djglue::setting("CORVEL_ALERT_REPEAT_MINUTES").cast<long>());
    py::object seen = rule.attr("checked_until");
    py::object lower = seen.is_none() ? core::clock::online_since(rule.attr("created"), 0) : seen;
    if (lower > cutoff) {
        lower = cutoff;
    }
    py::dict unchanged("pk"_a = rule.attr("pk"));
    if (seen.is_none()) {
        unchanged["checked_until__isnull"] = true;
    } else {
        unchanged["checked_until"] = seen;
    }
    if (AlertRule.attr("objects").attr("filter")(**unchanged).attr("update")("checked_until"_a = cutoff).cast<long>() ==
        0) {
        return 0;
    }
    std::map<long, Change> changes;  // by device pk
    py::list cleared;                // held rows whose change went back

    // Devices whose last heartbeat fell behind the cutoff since the last cycle.
    py::object went_offline = scoped(djglue::model("CorveDevice")
                                         .attr("objects")
                                         .attr("filter")("update_time__gte"_a = lower, "update_time__lt"_a = cutoff),
                                     rule, "");
    std::map<long, py::tuple> states;
    for (py::handle row : States
                              .attr("filter")("rule"_a = rule, "device__update_time__gte"_a = lower,
                        "device__update_time__lt"_a = cutoff)
                              .attr("values_list")("device_id", "pk", "offline", "alerted_at", "held")) {
        states[row[py::int_(0)].cast<long>()] = py::reinterpret_borrow<py::tuple>(row);
    }
    for (py::handle row : went_offline.attr("values_list")("pk", "rid", "uuid", "hostname")) {
        long pk = row[py::int_(0)].cast<long>();
        Change change{row[py::int_(0)], row[py::int_(1)], row[py::int_(2)], row[py::int_(3)], true, py::none()};
        auto state = states.find(pk);
        if (state != states.end()) {
            change.state_pk = state->second[1];
            if (py::bool_(state->second[2])) {
                if (py::bool_(state->second[4])) {
                    cleared.append(change.state_pk);
                }
                continue;
            }
        }
        changes.emplace(pk, change);
    }
    // Devices alerted offline that heartbeat again.
    for (py::handle row :
         States
             .attr("filter")("rule"_a = rule, "offline"_a = true, "device__update_time__gte"_a = cutoff,
       "device__update_time__gt"_a = F("alerted_at"))
             .attr("values_list")("device_id", "pk", "device__rid", "device__uuid", "device__hostname")) {
        changes.emplace(row[py::int_(0)].cast<long>(), Change{row[py::int_(0)], row[py::int_(2)], row[py::int_(3)],
                                                              row[py::int_(4)], false, row[py::int_(1)]});
    }
    // Changes held back before, whose repeat interval has passed: alerted now
    // if they still hold.
    for (py::handle row : States.attr("filter")("rule"_a = rule, "held"_a = true, "alerted_at__lte"_a = repeat_since)
                              .attr("values_list")("device_id", "pk", "offline", "device__update_time", "device__rid",
                                                   "device__uuid", "device__hostname")) {
        bool offline_now = py::object(row[py::int_(3)]) < cutoff;
        if (offline_now == py::bool_(row[py::int_(2)]).cast<bool>()) {
            cleared.append(row[py::int_(1)]);
        } else {
            changes.emplace(row[py::int_(0)].cast<long>(), Change{row[py::int_(0)], row[py::int_(4)], row[py::int_(5)],
                                                                  row[py::int_(6)], offline_now, row[py::int_(1)]});
        }
    }
    if (py::len(cleared) > 0) {
        States.attr("filter")("pk__in"_a = cleared).attr("update")("held"_a = false);
    }
    if (changes.empty()) {
        return 0;
    }

    // Which changes are alerted and which held back: a device going offline
    // again less than the repeat interval after its last alert (that it came
    // back) is flapping. Its return after an offline alert is always told.
    py::list state_pks;
    for (auto &[pk, change] : changes) {
        if (!change.state_pk.is_none()) {
            state_pks.append(change.state_pk);
        }
    }
    py::set recent(States.attr("filter")("pk__in"_a = state_pks, "alerted_at__gt"_a = repeat_since)
                       .attr("values_list")("pk", "flat"_a = true));
    bool wants_offline = rule_wants(rule, kOffline);
    bool wants_online = rule_wants(rule, kOnline);
    py::list held, to_offline, to_online, new_states, events;
    py::object State = djglue::model("AlertDeviceState");
    for (auto &[pk, change] : changes) {
        if (change.offline && !change.state_pk.is_none() && py::bool_(recent.attr("__contains__")(change.state_pk))) {
            held.append(change.state_pk);
            continue;
        }
        if (change.state_pk.is_none()) {
            new_states.append(State("rule"_a = rule, "device_id"_a = change.device_pk, "offline"_a = change.offline,
                                    "alerted_at"_a = now));
        } else {
            (change.offline ? to_offline : to_online).append(change.state_pk);
        }
        if (change.offline ? wants_offline : wants_online) {
            Happening h;
            h.kind = change.offline ? kOffline : kOnline;
            h.device_pk = change.device_pk;
            h.device_id = change.rid;
            h.device_uuid = change.uuid;
            h.hostname = change.hostname;
            h.details = py::dict("rule"_a = rule.attr("name"), "grace_seconds"_a = rule.attr("grace_seconds"));
            events.append(new_event(h, now));
        }
    }
    if (py::len(held) > 0) {
        States.attr("filter")("pk__in"_a = held).attr("update")("held"_a = true);
    }
    for (auto [rows, offline] : {std::pair(to_offline, true), std::pair(to_online, false)}) {
        if (py::len(rows) > 0) {
            States.attr("filter")("pk__in"_a = rows)
                .attr("update")("offline"_a = offline, "alerted_at"_a = now, "held"_a = false);
        }
    }
    States.attr("bulk_create")(new_states);
    if (py::len(events) == 0) {
        return 0;
    }
    djglue::model("AlertEvent").attr("objects").attr("bulk_create")(events);
    for (py::handle channel : enabled_channels(rule)) {
        plan_deliveries(channel, events, now);
    }
    return static_cast<long>(py::len(events));
}

}  // namespace

// One cycle of the detector over every enabled rule that watches devices
// going offline or coming back; returns the events written. Each rule's
// cycle is one transaction: its events, their deliveries and the states.
long detect() {
    py::object now = core::clock::now();
    long written = 0;
    py::object Q = djglue::global("django.db.models", "Q");
    py::object rules =
        djglue::model("AlertRule")
            .attr("objects")
            .attr("filter")(Q("kinds__contains"_a = kOffline) | Q("kinds__contains"_a = kOnline), "enabled"_a = true);
    for (py::handle rule : py::list(rules)) {
        if (rule_wants(rule, kOffline) || rule_wants(rule, kOnline)) {
            written += djglue::atomic([&] { return detect_for_rule(py::reinterpret_borrow<py::object>(rule), now); });
        }
    }
    return written;
}

}  // namespace alerts
