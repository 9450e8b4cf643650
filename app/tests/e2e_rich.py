"""The attachments and decorations part of the two-window test (run by e2e_test.py).

alice and bob, in their conversation, turn read receipts on; alice drops a picture and a PDF on the
open chat through the shell's test drop: the picture waits in the composer with its thumbnail and
goes with Send, the PDF goes at once. bob sees the thumbnail, then the loaded picture, and the file
card; he saves the PDF through the portal's save dialog and gets the same bytes, and shares the
picture through the portal's OpenURI as a private copy. bob reacts to the
picture, replies to the PDF, edits and then deletes his reply for everyone, and alice sees each step
and her read ticks. alice sets disappearing messages to 5 minutes; her next text shows in both
windows and is gone from both once the clock file moves every process 301 s ahead. A screenshot
of each step goes to the artefact dir.
"""
import json
import os
import pathlib
import struct
import zlib

# Finds a bubble in #msgs: by an attachment's name, by its body text, or by text anywhere in it.
FIND = """
    window.__find = function (how, v) {
        return Array.prototype.find.call(document.querySelectorAll('#msgs li.msg'), function (li) {
            if (how === 'att') {
                var n = li.querySelector('.att-name'), i = li.querySelector('img.att-img');
                return (n && n.textContent === v) || (i && i.alt === v);
            }
            if (how === 'body') {
                var b = li.querySelector('.body');
                return !!b && b.textContent === v;
            }
            return li.textContent.indexOf(v) >= 0;
        }) || null;
    };
"""


def png(width, height):
    """An RGB picture with a gradient, so that it decodes and scales like a photo."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes((x * 255 // width, y * 255 // height, (x + y) & 255))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


def found(inst, how, v, js="return !!li"):
    """Runs `js` with `li`, the bubble found, or answers null when there is none."""
    return inst.js(FIND + "var li = window.__find(arguments[0], arguments[1]); if (!li) return null; " + js, how, v)


def pick(inst, how, v, label):
    """Opens the bubble's context menu and chooses `label`, or the first quick reaction when None."""
    got = found(inst, how, v, """
        var r = li.getBoundingClientRect();
        li.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,
                                                        clientX: r.left + 10, clientY: r.top + 10}));
        var want = arguments[2];
        var b = want === null ? document.querySelector('#ctx .quick button')
            : Array.prototype.find.call(document.querySelectorAll('#ctx .ctx-item'),
                                        function (x) { return x.textContent === want; });
        if (!b) return Array.prototype.map.call(document.querySelectorAll('#ctx .ctx-item'),
                                                function (x) { return x.textContent; });
        b.click();
        return true;
    """.replace("arguments[2]", json.dumps(label)))
    if got is not True:
        raise AssertionError("%s: no %r in the menu of the bubble %s %r: %s" % (inst.name, label, how, v, got))


def set_receipts(inst):
    """Ticks "Send read receipts (and see others')" in This device."""
    inst.click("#btn-me")
    h = inst.h
    h.wait_for(inst.name + "'s device dialog", lambda: inst.js("return document.getElementById('dlg-me').open"))
    if not inst.js("return document.getElementById('me-rc-read').checked"):
        inst.click("#me-rc-read")
    h.wait_for(inst.name + "'s read receipts on",
               lambda: inst.js("return document.getElementById('me-rc-read').checked"))
    inst.click("#me-close")


def set_timer(inst, value):
    """Chooses `value` (seconds, "" for off) in the conversation's disappearing-messages select."""
    inst.click("#chat-info")
    inst.h.wait_for(inst.name + "'s details", lambda: inst.visible("#dt-ttl"))
    inst.js("var s = document.getElementById('dt-ttl'); s.value = arguments[0]; s.dispatchEvent(new Event('change'));",
            value)
    inst.click("#dt-close")


def rich_scenario(a, b, out, clock_file, h):
    a.h = b.h = h
    LIMIT = h.LIMIT
    wait_for = h.wait_for
    if not (a.portal_log and b.portal_log):
        print("attachments and decorations not tried: no stand-in portal (wexa_fake_portal) beside the program")
        return
    for i in (a, b):
        if not i.js("return typeof current === 'string' && current.length > 0"):
            i.click("#convs li.conv[data-id]")
    shot = lambda inst, name: inst.screenshot(os.path.join(out, "rich-%s-%s.png" % (name, inst.name)))
    for i in (a, b):
        set_receipts(i)

    # alice drops a picture and a PDF on the open chat.
    files = os.path.join(a.dir, "files")
    os.makedirs(files)
    picture, pdf = os.path.join(files, "view.png"), os.path.join(files, "notes.pdf")
    with open(picture, "wb") as f:
        f.write(png(300, 200))
    pdf_bytes = b"%PDF-1.4\n" + bytes(range(256)) * 40 + b"\n%%EOF\n"
    with open(pdf, "wb") as f:
        f.write(pdf_bytes)
    at = a.js("var r = document.getElementById('msgs').getBoundingClientRect();"
              "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
    dropped = a.js("""window.__WEXA__.core.invoke('test_drop', {uris: arguments[0], x: arguments[1], y: arguments[2]})
            .then(function (v) { window.__dropped = v; }, function (e) { window.__dropped = String(e); });
        return true;""", [pathlib.Path(picture).as_uri(), pathlib.Path(pdf).as_uri()], at[0], at[1])
    assert dropped is True, dropped
    wait_for("the picture in alice's composer with its thumbnail", lambda: a.js(
        "var i = document.getElementById('stage-img'); return document.getElementById('stagebar').getClientRects()"
        ".length > 0 && i.getClientRects().length > 0 && i.src.indexOf('data:image/jpeg;base64,') === 0") and
        (a.text("#stage-name") or "").startswith("view.png"))
    wait_for("the PDF sent at once", lambda: found(a, "att", "notes.pdf"))
    shot(a, "staged")
    a.click("#send")
    wait_for("the picture sent", lambda: found(a, "att", "view.png", "return !li.dataset.pending"))

    # bob: thumbnail, then the picture itself, and the file card.
    first = wait_for("the picture at bob", lambda: found(b, "att", "view.png", "return li.querySelector('img.att-img').src"))
    print("bob first shows the picture from %s" % first.split(":", 1)[0], flush=True)
    assert found(b, "att", "view.png", "var m = JSON.parse(msgCache.get(li.dataset.id)); return !!m.att.thumb && "
                 "m.att.key === ''"), "the picture came with a thumbnail and no key reaches the page"
    wait_for("the loaded picture at bob", lambda: found(
        b, "att", "view.png", "var i = li.querySelector('img.att-img'); return i.src.indexOf('blob:') === 0 && "
        "i.complete && i.naturalWidth === 300 && i.naturalHeight === 200"))
    wait_for("the PDF's card at bob", lambda: found(b, "att", "notes.pdf", "return !!li.querySelector('.att-card .att-save')"))
    shot(b, "received")

    # bob saves the PDF through the portal's save dialog.
    saved = os.path.join(b.dir, "saved notes.pdf")
    with open(b.choose, "w") as f:
        json.dump({"save": saved}, f)
    found(b, "att", "notes.pdf", "li.querySelector('.att-save').click(); return true")
    wait_for("the saved PDF at bob", lambda: os.path.exists(saved) and open(saved, "rb").read() == pdf_bytes)
    wait_for("bob's save toast", lambda: found(b, "text", "Saved to " + saved))
    asked = [r for r in h.gui_test.records(b.portal_log) if r["method"] == "FileChooser.SaveFile"]
    assert asked and asked[-1]["current_name"] == "notes.pdf", asked
    shot(b, "saved")

    # ... and hands a private copy of the picture to another application through the portal.
    pick(b, "att", "view.png", "Share…")
    handed = wait_for("the picture handed to the portal", lambda: [
        r for r in h.gui_test.records(b.portal_log) if r["method"] == "OpenFile"])
    assert (handed[-1]["parent"], handed[-1]["ask"]) == ("", True), handed
    copy = handed[-1]["path"]
    assert "/share-out/" in copy and copy.endswith("/view.png"), copy
    with open(copy, "rb") as f, open(picture, "rb") as g:
        assert f.read() == g.read(), "the shared copy is the picture"
    assert os.stat(copy).st_mode & 0o077 == 0, oct(os.stat(copy).st_mode)

    # A pasted file of exactly the largest size stages through the window's channel and reaches bob.
    staged = a.d.js_async("""
        var done = arguments[arguments.length - 1];
        window.__WEXA__.core.invoke("attachment_stage_bytes", {name: "big.bin", mime: "", data: "AAAA".repeat(10485760)})
            .then(function (info) { sendStaged(info, null, null); done(info.size); })
            .catch(function (e) { done("error: " + e); });
    """, limit=3 * LIMIT)
    assert staged == 31457280, staged
    wait_for("the largest file sent", lambda: found(a, "att", "big.bin", "return !li.dataset.pending"), 3 * LIMIT)
    wait_for("the largest file's card at bob", lambda: found(
        b, "att", "big.bin", "return !!li.querySelector('.att-card .att-save')"), 3 * LIMIT)

    # bob reacts, replies, edits and deletes; alice sees each.
    pick(b, "att", "view.png", None)
    wait_for("bob's reaction at alice", lambda: found(
        a, "att", "view.png", "var r = li.querySelector('.reacts button'); return !!r && r.textContent === '👍 1'"))
    pick(b, "att", "notes.pdf", "Reply")
    wait_for("bob's reply bar", lambda: b.visible("#reply-bar"))
    b.type_into("#msg", "Which page?")
    b.click("#send")
    wait_for("bob's reply at alice with its quote", lambda: found(
        a, "body", "Which page?", "return !!li.querySelector('.quote')"))
    shot(a, "reply")
    pick(b, "body", "Which page?", "Edit")
    wait_for("bob's edit dialog", lambda: b.js("return document.getElementById('dlg-edit').open"))
    b.type_into("#ed-text", "Which page, please?")
    b.click("#ed-save")
    wait_for("the edit at alice", lambda: found(
        a, "body", "Which page, please?", "var e = li.querySelector('.edited'); return !!e && e.textContent === ' (edited)'"))
    shot(a, "edited")
    pick(b, "body", "Which page, please?", "Delete for everyone")
    wait_for("the deletion at alice", lambda: found(a, "body", "This message was deleted."))
    shot(a, "deleted")

    # Disappearing messages: 5 minutes, then every clock 301 s ahead.
    set_timer(a, "300")
    for i in (a, b):
        wait_for("the timer line at " + i.name, lambda i=i: found(i, "text", "set disappearing messages to 5 minutes"))
    a.type_into("#msg", "This one disappears.")
    a.click("#send")
    for i in (a, b):
        wait_for("the timed text at " + i.name, lambda i=i: h.message_shown(i, "This one disappears."))
    shot(a, "timer")
    shot(b, "timer")
    with open(clock_file, "w") as f:
        f.write("301000\n")
    for i in (a, b):
        wait_for("the timed text gone at " + i.name, lambda i=i: not h.message_shown(i, "This one disappears."),
                 3 * LIMIT)
    # bob's read receipt goes out with a sync round; the rounds above have passed by now.
    wait_for("read ticks on alice's picture", lambda: found(
        a, "att", "view.png", "var t = li.querySelector('.ticks'); return !!t && t.classList.contains('read') && "
        "t.title === 'Read'"))
    shot(a, "expired")
    shot(b, "expired")

    # The later steps use this conversation without a timer.
    set_timer(a, "")
    wait_for("the timer off at alice", lambda: found(a, "text", "You set disappearing messages to off"))
