"""The workspace-mode part of the two-window test (run by e2e_test.py).

alice and bob turn workspace mode on in the This device dialog. alice creates the channel "ops" with
bob in the new-channel dialog and is in "#ops"; bob finds it under Channels. alice types "@bo", takes
bob from the popup with Enter and sends "@bob deploy?": bob's row counts the mention, he jumps there
with Ctrl+K and sees the mention marked as his. bob mutes the channel for an hour and stars it; then
he marks alice verified and allows her as the system "ops-bot", and their conversation moves to
Systems. Last, bob takes the mark back (alice's later new device must not meet a verified contact),
both turn the mode off and bob opens their conversation again. A screenshot of each step goes to the
artefact dir.
"""
import os
import re
import time

# The sidebar row of a conversation by the title it shows, with the section it sits in.
ROW = """
    var title = arguments[0];
    var li = Array.prototype.find.call(document.querySelectorAll('#convs li.ws-row'), function (r) {
        var t = r.querySelector('.conv-title');
        return !!t && t.textContent === title;
    });
    if (!li) return null;
    var s = li.previousElementSibling;
    while (s && !s.classList.contains('ws-sect')) s = s.previousElementSibling;
    var part = function (css) { var e = li.querySelector(css); return e ? e.textContent : ''; };
    return {section: s ? s.dataset.section : null, head: s ? s.querySelector('.ws-sect-title').textContent : null,
            hash: part('.ws-hash'), mention: part('.ws-mention'), muted: part('.ws-muted-mark'), id: li.dataset.id};
"""


def row(inst, title):
    return inst.js(ROW, title)


def keys(inst, *seq):
    """Key presses as real input, a tuple for a chord: ("\\ue009", "k") is Ctrl+K."""
    actions = []
    for k in seq:
        chord = k if isinstance(k, tuple) else (k,)
        actions += [{"type": "keyDown", "value": c} for c in chord]
        actions += [{"type": "keyUp", "value": c} for c in reversed(chord)]
    inst.d.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": actions}]})
    inst.d.s("DELETE", "/actions")


def send_keys(inst, css, text):
    """Types into the element without clearing it first."""
    e = inst.d.s("POST", "/element", {"using": "css selector", "value": css})
    inst.d.s("POST", "/element/%s/value" % list(e.values())[0], {"text": text})


def press(inst, css):
    """Scrolls a button of a long dialog to the middle, as a user would, and clicks it: the driver's own
    scrolling can leave it clipped at the dialog's bottom edge."""
    inst.js("document.querySelector(arguments[0]).scrollIntoView({block: 'center'});", css)
    inst.click(css)


def dialog_open(inst, dlg):
    return inst.js("return document.getElementById(arguments[0]).open", dlg)


def workspace_mode(inst, on, h):
    """Ticks or unticks "Workspace mode" in This device and waits for the list to follow."""
    inst.click("#btn-me")
    h.wait_for(inst.name + "'s device dialog", lambda: dialog_open(inst, "dlg-me") and
               inst.js("return !document.getElementById('me-ws').disabled"))
    if inst.js("return document.getElementById('me-ws').checked") != on:
        press(inst, "#me-ws")
    h.wait_for("workspace mode %s at %s" % ("on" if on else "off", inst.name), lambda: inst.js(
        "return wsOn() === arguments[0] && document.getElementById('convs').classList.contains('ws-side') === arguments[0]"
        " && document.getElementById('me-ws').checked === arguments[0]", on))
    press(inst, "#me-close")


def choose_option(inst, css, label):
    """Picks the option labelled `label` in a select, as the page hears a user's choice."""
    got = inst.js("""var s = document.querySelector(arguments[0]), want = arguments[1];
        var o = Array.prototype.filter.call(s.options, function (o) { return o.textContent === want; })[0];
        if (!o) return Array.prototype.map.call(s.options, function (o) { return o.textContent; });
        s.value = o.value;
        s.dispatchEvent(new Event('change', {bubbles: true}));
        return o.value;""", css, label)
    if isinstance(got, list):
        raise AssertionError("%s: no %r in %s: %s" % (inst.name, label, css, got))
    return got


def safety_of_alice(b, h):
    """bob opens the safety-number dialog of alice from the open conversation's details."""
    b.click("#chat-info")
    h.wait_for("bob's details", lambda: dialog_open(b, "dlg-details"))
    b.js("""Array.prototype.filter.call(document.querySelectorAll('#dt-members li'), function (li) {
            return li.querySelector('.mono').textContent === 'alice@wexa.test'; })[0].querySelector('button').click();""")
    h.wait_for("alice's safety dialog at bob", lambda: dialog_open(b, "dlg-safety") and
               b.text("#sf-who") == "alice@wexa.test" and b.visible("#sf-ws p.small"))


def close_safety(b):
    b.click("#sf-close")
    if dialog_open(b, "dlg-details"):
        b.click("#dt-close")


def ws_scenario(a, b, out, h):
    wait_for = h.wait_for
    shot = lambda inst, name: inst.screenshot(os.path.join(out, "ws-%s-%s.png" % (name, inst.name)))
    for i in (a, b):
        workspace_mode(i, True, h)
    wait_for("the sidebar sections at alice", lambda: a.js(
        "return !!document.querySelector('#convs li.ws-sect[data-section=\"channels\"]') &&"
        " !!document.querySelector('#convs li.ws-sect[data-section=\"direct\"]')"))
    shot(a, "on")

    # alice: the Channels section's ＋ opens the new-channel dialog.
    a.click('#convs li.ws-sect[data-section="channels"] .ws-sect-add')
    wait_for("alice's new-channel dialog", lambda: dialog_open(a, "dlg-chan"))
    a.type_into("#ch-name", "ops")
    a.type_into("#ch-members", "bob@wexa.test")
    shot(a, "new-channel")
    a.click("#ch-go")

    def created():
        err = a.not_built("#ch-err")
        if err:
            raise AssertionError("channel_create: " + err)
        return not dialog_open(a, "dlg-chan") and a.text("#chat-title") == "#ops"
    wait_for("alice in #ops", created)
    assert a.js("return document.getElementById('msg').placeholder") == "Message #ops", \
        a.js("return document.getElementById('msg').placeholder")
    mine = wait_for("#ops under alice's Channels", lambda: (row(a, "ops") or {}).get("section") == "channels" and
                    row(a, "ops"))
    assert mine["hash"] == "#", mine
    shot(a, "channel")

    # bob's sync round brings the channel into his Channels section.
    theirs = wait_for("#ops under bob's Channels", lambda: (row(b, "ops") or {}).get("section") == "channels" and
                      row(b, "ops"))
    assert (theirs["hash"], theirs["head"]) == ("#", "Channels"), theirs
    shot(b, "channel")

    # alice mentions bob through the popup.
    a.type_into("#msg", "@bo")
    offered = wait_for("the mention popup at alice", lambda: a.visible("#mention-pop") and a.js(
        "return Array.prototype.map.call(document.querySelectorAll('#mention-pop li'), function (li) {"
        " return [li.querySelector('.mp-insert').textContent, (li.querySelector('.mp-label') || {}).textContent || ''];"
        " })"))
    assert offered == [["@bob", "bob@wexa.test"]], offered
    shot(a, "mention-popup")
    send_keys(a, "#msg", "\ue007")
    wait_for("@bob inserted", lambda: a.js("return document.getElementById('msg').value") == "@bob " and
             not a.visible("#mention-pop"))
    send_keys(a, "#msg", "deploy?")
    a.click("#send")
    text = "@bob deploy?"
    wait_for("alice's mention in #ops", lambda: h.message_shown(a, text) and a.js(
        "return document.getElementById('msg').value") == "")

    # bob: the row counts the mention; Ctrl+K and "#ops" take him there.
    wait_for("@1 on bob's #ops row", lambda: (row(b, "ops") or {}).get("mention") == "@1")
    shot(b, "mentioned")
    keys(b, ("\ue009", "k"))
    wait_for("bob's switcher", lambda: dialog_open(b, "dlg-switch") and b.js(
        "return document.activeElement === document.getElementById('sw-q')"))
    send_keys(b, "#sw-q", "#ops")
    wait_for("#ops first in the switcher", lambda: b.text("#sw-list li.sw-row.sel .sw-name") == "ops")
    shot(b, "switcher")
    send_keys(b, "#sw-q", "\ue007")
    wait_for("bob in #ops", lambda: not dialog_open(b, "dlg-switch") and b.text("#chat-title") == "#ops" and
             h.message_shown(b, text))
    marked = b.js("""var t = arguments[0];
        var body = Array.prototype.filter.call(document.querySelectorAll('#msgs li .body'),
                                               function (e) { return e.textContent === t; })[0];
        return Array.prototype.map.call(body.querySelectorAll('.mention'), function (m) {
            return [m.textContent, m.classList.contains('me'), m.title]; });""", text)
    assert marked == [["@bob", True, "bob@wexa.test"]], marked
    assert b.js("return document.querySelector('#msgs li.mentions-me') !== null"), "the message is not marked for bob"
    shot(b, "mention")

    # bob mutes #ops for an hour.
    b.click("#ws-bell")
    wait_for("bob's notification dialog", lambda: dialog_open(b, "dlg-wsnotify"))
    before = int(time.time() * 1000)
    choose_option(b, "#wn-mute", "For 1 hour")
    wait_for("#ops muted at bob", lambda: (b.text("#wn-muted") or "").startswith("Muted until ") and
             b.visible("#wn-unmute") and (row(b, "ops") or {}).get("muted") == "🔕")
    until = b.js("return convById(current).prefs.mute_until")
    assert before + 3600000 <= until <= int(time.time() * 1000) + 3600000, (before, until)
    assert b.text("#ws-bell") == "🔕", b.text("#ws-bell")
    shot(b, "muted")
    b.click("#wn-close")

    # ... and stars it in its settings. The open conversation keeps its place until another opens:
    # then it sits under Starred.
    b.click("#chat-gear")
    wait_for("bob's channel settings", lambda: dialog_open(b, "dlg-wsconv") and b.text("#wc-head") == "#ops")
    b.click("#wc-star")
    wait_for("#ops starred at bob", lambda: b.js("return convById(current).prefs.starred === true") and
             b.js("return document.getElementById('wc-star').checked"))
    assert (row(b, "ops") or {}).get("section") == "channels", row(b, "ops")
    b.click("#wc-close")
    direct = row(b, "alice@wexa.test")
    assert direct and direct["section"] == "direct", direct
    b.click('#convs li.ws-row[data-id="%s"]' % direct["id"])
    got = wait_for("#ops under bob's Starred", lambda: b.js("return current") == direct["id"] and
                   (row(b, "ops") or {}).get("section") == "starred" and row(b, "ops"))
    assert (got["head"], got["muted"]) == ("Starred", "🔕"), got
    shot(b, "starred")

    # bob verifies alice and allows her as a system.
    safety_of_alice(b, h)
    assert b.text("#sf-state") == "Not verified yet.", b.text("#sf-state")
    assert b.js("var g = document.getElementById('sf-ws-grant'); return [g.disabled, g.title]") == \
        [True, "Verify this contact first"]
    b.click("#sf-verify")
    wait_for("alice verified at bob", lambda: b.text("#sf-state") == "Verified." and b.js(
        "return !document.getElementById('sf-ws-grant').disabled"))
    b.type_into("#sf-ws-label", "ops-bot")
    b.click("#sf-ws-grant")

    def allowed():
        err = b.not_built("#sf-ws .sf-ws-err")
        if err:
            raise AssertionError("grant_system: " + err)
        return b.text("#sf-ws p.small")
    line = wait_for("alice allowed as a system", lambda: (allowed() or "").startswith("Allowed as the system") and
                    allowed())
    assert re.match(r'^Allowed as the system "ops-bot" since .+: its task requests show answer buttons\.$', line), line
    shot(b, "system")
    close_safety(b)
    # Back in #ops, the conversation with alice is under Systems.
    b.click('#convs li.ws-row[data-id="%s"]' % got["id"])
    system = wait_for("alice's conversation under bob's Systems", lambda: b.js("return current") == got["id"] and (
        row(b, "alice@wexa.test") or {}).get("section") == "systems" and row(b, "alice@wexa.test"))
    assert system["head"] == "Systems", system
    shot(b, "systems")

    # The mark goes back: a new device of a verified contact waits for acceptance, and alice gets one later.
    safety_of_alice(b, h)
    b.click("#sf-verify")
    wait_for("alice no longer verified", lambda: b.text("#sf-state") == "Not verified yet." and (
        b.text("#sf-ws p.small") or "").startswith("Allowed as a system, but suspended: it is no longer verified."))
    close_safety(b)

    # The later steps use the flat list and bob's conversation with alice.
    for i in (a, b):
        workspace_mode(i, False, h)
    b.click('#convs li.conv[data-id="%s"]' % direct["id"])
    wait_for("bob back in his conversation with alice", lambda: b.js("return current") == direct["id"] and
             b.visible("#msg"))
