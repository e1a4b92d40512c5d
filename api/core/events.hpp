// What happens that people may want to be told of (api.alerts' rules name
// these kinds). Each kind is a Django signal of api.events, sent where the
// event happens: the sender does not know who listens (api.alerts connects
// its receivers in its own init; Python code may connect its own).
#pragma once

#include "djglue.hpp"

#include <string_view>

namespace core::events {

enum class Event {
    device_offline,
    device_online,
    device_new,
    account_locked,
    admin_new_address,
    second_factor_removed,
    api_key_made,
};

// A kind of event: its stored name (an alert rule's kinds, the signal's
// name in api.events), its label and the line an alert says of one (texts
// for the catalog, translated where shown). The line names the event's
// time, device, hostname, account and address as %(time)s, ...
struct Kind {
    Event event;
    const char *name;
    const char *label;
    const char *message;
};

constexpr Kind kKinds[] = {
    {Event::device_offline, "device_offline", djglue::tr_noop("设备离线"),
     djglue::tr_noop("%(time)s 设备 %(device)s（%(hostname)s）离线")},
    {Event::device_online, "device_online", djglue::tr_noop("设备恢复在线"),
     djglue::tr_noop("%(time)s 设备 %(device)s（%(hostname)s）恢复在线")},
    {Event::device_new, "device_new", djglue::tr_noop("新设备"),
     djglue::tr_noop("%(time)s 新设备 %(device)s（%(hostname)s）首次报告")},
    {Event::account_locked, "account_locked", djglue::tr_noop("帐号被锁定"),
     djglue::tr_noop("%(time)s 帐号 %(account)s 登录失败次数过多，已被锁定")},
    {Event::admin_new_address, "admin_new_address", djglue::tr_noop("管理员从新地址登录"),
     djglue::tr_noop("%(time)s 管理员 %(account)s 从新地址 %(address)s 登录")},
    {Event::second_factor_removed, "second_factor_removed", djglue::tr_noop("两步验证被移除"),
     djglue::tr_noop("%(time)s 帐号 %(account)s 的两步验证已被移除")},
    {Event::api_key_made, "api_key_made", djglue::tr_noop("新建API密钥"),
     djglue::tr_noop("%(time)s 帐号 %(account)s 新建了API密钥")},
};

// The kind of `event`.
const Kind &kind(Event event);

// The kind named `name`, or nullptr.
const Kind *kind_named(std::string_view name);

// The Django signal of `event` (api.events.<name>), for receivers.
py::object signal(Event event);

// Sends the signal of `event` (sender None) with `fields` as its keyword
// arguments: what the event concerns (account, device_id, device_uuid,
// hostname, details), as api.alerts.raise_event takes them. A receiver's
// exception propagates to the sender, as Signal.send has it.
void send(Event event, py::dict fields);

}  // namespace core::events
