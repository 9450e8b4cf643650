#!/usr/bin/env python3
"""Real WEXA windows on a local wexa-home around a contact's new device. alice and bob talk and bob
marks alice verified; alice signs out, erasing her device, and signs in again; bob's next text in
their chat tells him at once that it reaches no device of hers, and his list, the chat's details and
the safety dialog all say her keys changed. Her text in a new chat stays sent, not delivered, until
bob accepts her new keys; then his next text in the old chat reaches her new window. "Add people"
takes her bare name. During a short outage of the home bob's dot and outbox name the next try, and
"Retry now" sends what waits once the home is back; after an outage of a few seconds a queued text
goes by itself, long before a 50 s poll could end. Two texts sent at once are drawn in one order in
both windows, before and after a redraw. Before bob accepts, both safety dialogs show the same
words; after it alice's window shows no security alert and bob's list has one row for her. alice signs
out while the home is away: her window says the home is told later, and once it is back bob's next
text is marked not delivered, never a silent tick. bob verifies alice again and she links a second
device: his next text waits with the question in the chat, and after Compare and Accept it reaches
both her devices at once.

Usage: e2e_device.py <wexa> <wexa-home> <home config> <artefact dir>; the windows reach the home
through a relay of the test's own that plays the outage. Exits 77 (skipped) as e2e_test.py does.
"""
import os
import socket
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_test import LIMIT, Instance, invoke_in, message_shown, run_scenario, scenario, sign_in, wait_for  # noqa: E402

# Well inside one 50 s poll: a word or a text that waited for the next round would miss it, and a
# loaded machine still makes it.
QUICK = 20.0
ALICE, BOB = "alice@wexa.test", "bob@wexa.test"


class Relay:
    """TCP relay in front of the home; `down()` drops every connection and refuses new ones, as an
    outage of the home does, until `up()`."""

    def __init__(self, base):
        u = urllib.parse.urlsplit(base)
        self.target = (u.hostname, u.port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.base = "%s://127.0.0.1:%d" % (u.scheme, self.listener.getsockname()[1])
        self.open = True
        self.lock = threading.Lock()
        self.socks = set()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if not self.open:
                    client.close()
                    continue
                try:
                    server = socket.create_connection(self.target, timeout=10)
                except OSError:
                    client.close()
                    continue
                server.settimeout(None)
                self.socks.update((client, server))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    def pipe(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self.lock:
            self.socks.discard(src)

    def down(self):
        with self.lock:
            self.open = False
            for s in list(self.socks):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.socks.clear()

    def up(self):
        with self.lock:
            self.open = True

    def close(self):
        self.down()
        self.listener.close()


def send(inst, text):
    inst.type_into("#msg", text)
    inst.click("#send")


def note_of(inst, text):
    """The shown delivery note of the bubble with that text; "" when it shows none."""
    return inst.js("""var t = arguments[0], out = null;
        document.querySelectorAll('#msgs li').forEach(function (li) {
          var b = li.querySelector('.body');
          if (!b || b.textContent !== t) return;
          var n = li.querySelector('.note.undelivered');
          out = n && n.getClientRects().length > 0 ? n.textContent : '';
        });
        return out;""", text)


def ticks_of(inst, text):
    """The tick title of the bubble with that text ("Sent", "Delivered", "Read"); None without one."""
    return inst.js("""var t = arguments[0], out = null;
        document.querySelectorAll('#msgs li').forEach(function (li) {
          var b = li.querySelector('.body'), k = li.querySelector('.ticks');
          if (b && b.textContent === t && k) out = k.title;
        });
        return out;""", text)


def yes_to_questions(inst):
    inst.js("window.confirm = function () { return true; };")


def open_safety(inst, account):
    inst.js("openSafety(arguments[0]);", account)
    wait_for("the safety dialog of " + inst.name, lambda: inst.js("return document.getElementById('dlg-safety').open"))


def close_dialog(inst, button, dialog):
    inst.click(button)
    wait_for(dialog + " closed", lambda: not inst.js("return document.getElementById(arguments[0]).open", dialog))


def details_state(inst, account):
    """The trust mark beside the account in the open chat's details."""
    inst.js("openDetails();")
    wait_for("the details of " + inst.name, lambda: inst.js("return document.getElementById('dlg-details').open"))
    got = inst.js("""var who = arguments[0], out = null;
        document.querySelectorAll('#dt-members li').forEach(function (li) {
          if (li.textContent.indexOf(who) < 0) return;
          var s = li.querySelectorAll('span.tiny');
          out = s.length ? s[s.length - 1].textContent : null;
        });
        return out;""", account)
    close_dialog(inst, "#dt-close", "dlg-details")
    return got


def open_conv(inst, conv):
    wait_for("the chat in %s's list" % inst.name,
             lambda: inst.js("return !!document.querySelector('#convs li.conv[data-id=\"' + arguments[0] + '\"]')", conv))
    inst.js("openConv(arguments[0]);", conv)
    wait_for("the chat open at " + inst.name, lambda: inst.js("return current") == conv)


def new_chat(inst, people):
    before = inst.js("return current")
    inst.click("#btn-new")
    inst.click("#pm-msg")
    inst.type_into("#nc-people", people)
    inst.click("#nc-go")

    def started():
        err = inst.text("#nc-err")
        if err:
            raise AssertionError("start_conversation: " + err)
        cur = inst.js("return current")
        return cur if cur and cur != before else None
    return wait_for("%s's new chat" % inst.name, started)


def new_device(a, b, out):
    """Facts 1 to 3: the walk-through, the held text, the bare name."""
    scenario(a, b, out)
    old = b.js("return current")
    assert old, "bob has the chat open"

    open_safety(b, ALICE)
    b.click("#sf-verify")
    wait_for("Verified. in bob's safety dialog", lambda: b.text("#sf-state") == "Verified.")
    close_dialog(b, "#sf-close", "dlg-safety")

    yes_to_questions(a)
    a.click("#btn-me")
    wait_for("alice's device dialog", lambda: a.js("return document.getElementById('dlg-me').open"))
    a.click("#me-out")
    wait_for("alice signed out", lambda: a.visible("#signin") and not a.visible("#main"))
    sign_in(a, "alice", "alice-demo")

    text = "Are you still there, Alice?"
    send(b, text)
    gone = ALICE + " has no device in this conversation any more"
    wait_for("the alert naming alice in bob's chat",
             lambda: b.visible("#chat-alert") and gone in (b.text("#chat-alert") or ""), QUICK)
    wait_for("bob's text not delivered to alice",
             lambda: note_of(b, text) == "Not delivered to %s yet" % ALICE, QUICK)
    wait_for("keys changed in bob's list",
             lambda: b.text('#convs li.conv[data-id="%s"] .conv-keys' % old) == "keys changed", QUICK)
    assert details_state(b, ALICE) == "keys changed", "bob's details"
    open_safety(b, ALICE)
    assert "keys changed" in (b.text("#sf-state") or ""), b.text("#sf-state")
    assert b.visible("#sf-accept"), "the dialog offers the accept"
    close_dialog(b, "#sf-close", "dlg-safety")
    b.screenshot(os.path.join(out, "keys-changed.png"))

    # alice's first text from her new device, in a new chat: held back at bob, so it stays sent, not
    # delivered; it reached his device, so no "Not delivered" note.
    mine = "It's me, on my new device."
    fresh = new_chat(a, "bob")
    send(a, mine)
    wait_for("alice's text sent", lambda: ticks_of(a, mine) == "Sent", LIMIT)
    assert note_of(a, mine) == "", note_of(a, mine)

    # Compare, then accept: each side's words as they will be, the same in both windows.
    open_safety(a, BOB)
    open_safety(b, ALICE)
    words_a, words_b = a.text("#sf-words"), b.text("#sf-words")
    assert words_a and words_a == words_b, "the safety words differ: %r and %r" % (words_a, words_b)
    close_dialog(a, "#sf-close", "dlg-safety")

    yes_to_questions(b)
    b.click("#sf-accept")
    wait_for("bob's dialog without keys changed", lambda: "keys changed" not in (b.text("#sf-state") or ""))
    close_dialog(b, "#sf-close", "dlg-safety")
    wait_for("alice's held text delivered", lambda: ticks_of(a, mine) in ("Delivered", "Read"), LIMIT)
    open_conv(b, fresh)
    wait_for("alice's held text at bob", lambda: message_shown(b, mine))

    open_conv(b, old)
    back = "Welcome back, Alice."
    t = time.monotonic()
    send(b, back)
    wait_for("the old chat in alice's new window",
             lambda: a.js("return !!document.querySelector('#convs li.conv[data-id=\"' + arguments[0] + '\"]')", old),
             QUICK)
    open_conv(a, old)
    wait_for("bob's text in alice's new window", lambda: message_shown(a, back), QUICK)
    took = time.monotonic() - t
    assert took <= QUICK, "bob's text took %.1f s to reach alice's new device" % took
    # Sent while bob's client may still be letting her new device back in: a "not delivered yet"
    # note can show for a moment, and must then go.
    wait_for("no note on bob's text", lambda: note_of(b, back) == "", QUICK)
    # Her old device left with the re-add: no alert about it in her window, one row for her at bob.
    alert = a.text("#chat-alert") if a.visible("#chat-alert") else ""
    assert "security" not in (alert or ""), "alice's window: " + alert
    rows, err = invoke_in(b, "contacts", {})
    assert err is None, "contacts: %s" % err
    hers = [c for c in rows if c["account"] == ALICE]
    assert len(hers) == 1 and len(hers[0]["devices"]) == 1, "bob's rows for alice: %r" % (hers,)
    a.screenshot(os.path.join(out, "back.png"))

    # "Add people" reads a bare name on one's own home.
    got, err = invoke_in(b, "remove_members", {"conversation": fresh, "accounts": [ALICE]})
    assert err is None, "remove_members: %s" % err
    open_conv(b, fresh)
    b.js("openDetails();")
    wait_for("bob's details", lambda: b.js("return document.getElementById('dlg-details').open"))
    b.type_into("#dt-add", "alice")
    b.click("#dt-add-go")

    def added():
        err = b.text("#dt-err")
        if err:
            raise AssertionError("Add people: " + err)
        return not b.js("return document.getElementById('dlg-details').open") and \
            ALICE in b.js("return (convById(current) || {}).members || [];")
    wait_for("alice added by her bare name", added)
    return old


def outage(a, b, relay, conv):
    """Fact 4: the next try on the dot and in the outbox; "Retry now" sends what waits."""
    open_conv(b, conv)
    relay.down()
    wait_for("bob's dot names the next try",
             lambda: (b.js("return document.getElementById('net').title") or "").startswith("Offline · next try in "))
    queued = ["Sent while the home was away.", "And a second one."]
    for text in queued:
        send(b, text)
        wait_for("%r waiting in bob's outbox" % text, lambda: b.js(
            """var t = arguments[0];
               return Array.prototype.some.call(document.querySelectorAll('#outbox li'), function (li) {
                 var b = li.querySelector('.body'), n = li.querySelector('.note');
                 return b && b.textContent === t && n && /next try in \\d+ s|trying now/.test(n.textContent);
               });""", text))
    relay.up()
    t = time.monotonic()
    b.click("#outbox li .ob-retry")
    wait_for("bob's outbox empty", lambda: b.js("return document.querySelectorAll('#outbox li').length") == 0,
             2.0)
    took = time.monotonic() - t
    assert took <= 2.0, "the queued texts took %.1f s after Retry now" % took
    for text in queued:
        assert message_shown(b, text), "%r sent at bob" % text
        wait_for("%r at alice" % text, lambda: message_shown(a, text))


def short_outage(a, b, relay, conv):
    """A few seconds without the home: the queued text reaches alice with nobody pressing Retry."""
    open_conv(a, conv)
    open_conv(b, conv)
    relay.down()
    wait_for("bob's dot offline",
             lambda: (b.js("return document.getElementById('net').title") or "").startswith("Offline"))
    text = "Queued for a moment."
    send(b, text)
    # The home is back once the send has met the outage: the outbox names the next try.
    wait_for("%r waiting in bob's outbox for its next try" % text, lambda: b.js(
        """var li = document.querySelectorAll('#outbox li'), n = li.length === 1 && li[0].querySelector('.note');
           return !!n && /next try in \\d+ s/.test(n.textContent);"""))
    relay.up()
    t = time.monotonic()
    limit = 30.0
    wait_for("%r at alice by itself" % text, lambda: message_shown(a, text), limit)
    took = time.monotonic() - t
    assert took < limit, "the queued text took %.1f s after the home came back" % took
    wait_for("bob's outbox empty", lambda: b.js("return document.querySelectorAll('#outbox li').length") == 0)


def one_order(a, b, conv):
    """Fact 5: two texts sent at once are drawn in one order on both sides and after a redraw."""
    open_conv(a, conv)
    open_conv(b, conv)
    texts = {"alice": "Both at once: alice.", "bob": "Both at once: bob."}
    for inst in (a, b):
        inst.js("document.getElementById('msg').value = arguments[0];", texts[inst.name])
    for inst in (a, b):
        inst.js("document.getElementById('send').click();")
    for inst in (a, b):
        for text in texts.values():
            wait_for("%r at %s" % (text, inst.name), lambda: message_shown(inst, text))

    def order(inst):
        return inst.js("""return Array.prototype.map.call(document.querySelectorAll('#msgs li[data-id]'),
                                                          function (li) { return li.dataset.id; });""")
    # alice's new device holds only what came after it joined: the texts both hold are compared.
    def both():
        at_a, at_b = order(a), order(b)
        return [i for i in at_a if i in at_b], [i for i in at_b if i in at_a]
    first, second = both()
    assert len(first) >= 2 and first == second, (first, second)
    for inst in (a, b):
        inst.d.js_async("var done = arguments[arguments.length - 1]; openConv(current).then(done, done);")
    assert both() == (first, first), "the order changed after a redraw: %r" % (both(),)


def offline_sign_out(a, b, relay, conv, out):
    """alice signs out while the home is away: told later, and then never a silent tick at bob."""
    yes_to_questions(a)
    relay.down()
    a.click("#btn-me")
    wait_for("alice's device dialog", lambda: a.js("return document.getElementById('dlg-me').open"))
    a.click("#me-out")
    wait_for("alice signed out", lambda: a.visible("#signin") and not a.visible("#main"), LIMIT)
    wait_for("the home told later", lambda: a.visible("#si-leaving") and a.text("#si-leaving") ==
             "Signed out on this device; the home will be told when it can be reached", LIMIT)
    a.screenshot(os.path.join(out, "told-later.png"))
    relay.up()
    # The sign-in sends the removal first; her old device is then gone from the home's list.
    sign_in(a, "alice", "alice-demo")
    open_conv(b, conv)
    text = "Did you sign out, Alice?"
    send(b, text)
    wait_for("bob's text marked not delivered", lambda: note_of(b, text) == "Not delivered to %s yet" % ALICE, QUICK)


def link_second(a, c):
    """Window c signs in as alice and links to a by pasting a's QR text."""
    c.start()
    sign_in(c, "alice", "alice-demo", join=True)
    yes_to_questions(a)
    a.click("#btn-me")
    a.click("#me-link")
    qr = wait_for("the QR text in alice's window", lambda: a.js("return document.getElementById('lk-text').value"), LIMIT)
    c.type_into("#jn-text", qr)
    c.click("#jn-go")
    code = wait_for("the code in alice's second window", lambda: c.visible("#jn-wait") and c.text("#jn-code"), LIMIT)
    shown = wait_for("the code in alice's window", lambda: a.visible("#lk-request") and a.text("#lk-code"), LIMIT)
    assert shown == code, "codes differ: %r and %r" % (shown, code)
    a.click("#lk-match")
    wait_for("the link done", lambda: (a.text("#lk-status") or "").endswith(
        " is linked: it is in your conversations and has your recent messages."), LIMIT)
    a.click("#lk-done")
    c.click("#jn-cancel")


def linked_device(a, b, c, conv, out):
    """bob verified alice; she links a second device: his text waits with the question in the chat,
    and Compare and Accept send it to both her devices within QUICK."""
    open_conv(b, conv)
    yes_to_questions(b)
    # Her device from the sign-in of offline_sign_out is a change bob accepts first.
    open_safety(b, ALICE)
    if b.visible("#sf-accept"):
        b.click("#sf-accept")
        wait_for("bob's dialog without changes", lambda: not b.visible("#sf-accept"), LIMIT)
    b.click("#sf-verify")
    wait_for("Verified. in bob's safety dialog", lambda: b.text("#sf-state") == "Verified.", LIMIT)
    close_dialog(b, "#sf-close", "dlg-safety")
    open_conv(a, conv)
    link_second(a, c)
    wait_for("her new device a change at bob",
             lambda: b.text('#convs li.conv[data-id="%s"] .conv-keys' % conv) == "keys changed", LIMIT)

    text = "Which device are you on?"
    send(b, text)
    wait_for("the question in bob's chat", lambda: b.visible("#chat-ask"), LIMIT)
    assert b.text("#chat-ask-text") == ALICE + " has a new device", b.text("#chat-ask-text")
    wait_for("bob's text waiting", lambda: b.js(
        """var t = arguments[0];
           return Array.prototype.some.call(document.querySelectorAll('#outbox li .body'),
                                            function (e) { return e.textContent === t; });""", text), QUICK)
    b.screenshot(os.path.join(out, "question.png"))
    b.click("#chat-ask-compare")
    wait_for("the safety dialog from the question", lambda: b.js("return document.getElementById('dlg-safety').open"))
    close_dialog(b, "#sf-close", "dlg-safety")
    t = time.monotonic()
    b.click("#chat-ask-accept")
    for inst in (a, c):
        open_conv(inst, conv)
        wait_for("bob's text at %s's %s" % (ALICE, inst.name), lambda: message_shown(inst, text), QUICK)
    took = time.monotonic() - t
    assert took <= QUICK, "bob's text took %.1f s to reach both of alice's devices" % took
    # bob's window draws the accept's outcome on its own time; the texts may be there first.
    wait_for("the question gone at bob", lambda: not b.visible("#chat-ask"), QUICK)


def main():
    def body(wexa, base, tmp, insts, out):
        relay = Relay(base)
        try:
            insts.extend([Instance("alice", wexa, relay.base, tmp), Instance("bob", wexa, relay.base, tmp)])
            a, b = insts
            conv = new_device(a, b, out)
            outage(a, b, relay, conv)
            short_outage(a, b, relay, conv)
            one_order(a, b, conv)
            offline_sign_out(a, b, relay, conv, out)
            insts.append(Instance("alice-2", wexa, relay.base, tmp))
            linked_device(a, b, insts[2], conv, out)
        finally:
            relay.close()
    return run_scenario(sys.argv[1:], "e2e_device.py", "a contact's new device", body)


if __name__ == "__main__":
    sys.exit(main())
