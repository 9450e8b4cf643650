#!/usr/bin/env python3
"""Three real WEXA windows on a local wexa-home use a workspace: alice creates "Design" with bob, bob is
told he was added, alice lets only admins invite, bob's device tries to add carol anyway and is
refused and undone, alice invites carol and makes her an admin, and bob leaves.

Usage: e2e_workspace_test.py <wexa> <wexa-home> <home config> <artefact dir>. The instances are those of
e2e_test.py (own display, bus with keyring, data directories and driver each). Screenshots of the
workspace page, the refusal alert and the audit list go to the artefact dir. Exits 77 (skipped) when a
tool is missing or the program answers "not available in this build" for a command the test needs.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_test import LIMIT, NOT_BUILT, Instance, Skip, run_scenario, sign_in, wait_for  # noqa: E402

REFUSED = ("⚠ bob@wexa.test tried an unauthorised change: adding carol@wexa.test (only admins may invite)"
           " It was refused (ignored or undone).")


def note(inst):
    return inst.js("var n = document.getElementById('team-note');"
                   "return n.classList.contains('hidden') ? '' : document.getElementById('team-note-text').textContent;")


def team_id(inst, name):
    return inst.js("var n = arguments[0]; var t = teams.filter(function (t) { return t.name === n; })[0];"
                   "return t ? t.id : null;", name)


def open_page(inst, tid):
    inst.js("teamPageOpen(arguments[0]);", tid)
    wait_for("the workspace page of " + inst.name, lambda: inst.js("return document.getElementById('dlg-team').open"))


def close_page(inst):
    inst.click("#tp-close")


def choose(inst, css, value):
    inst.js("var s = document.querySelector(arguments[0]); s.value = arguments[1];"
            "s.dispatchEvent(new Event('change', { bubbles: true }));", css, value)


def page_error(inst):
    err = inst.not_built("#tp-err")
    if err:
        raise AssertionError("%s: %s" % (inst.name, err))


def scenario(a, b, c, out):
    for i in (a, b, c):
        i.start()
    sign_in(a, "alice", "alice-demo")
    sign_in(b, "bob", "bob-demo")
    sign_in(c, "carol", "carol-demo")

    # 1. alice creates the workspace with bob; her window opens #general.
    a.click("#btn-new")
    a.click("#pm-team")
    a.type_into("#tn-name", "Design")
    a.type_into("#tn-people", "bob")
    a.click("#tn-go")

    def created():
        err = a.not_built("#tn-err")
        if err and a.text("#tn-go") == "Create":
            raise AssertionError("team_create: " + err)
        return a.js("var c = convById(current); return !!c && c.title === 'general';")
    wait_for("alice's #general", created, LIMIT * 2)
    tid = team_id(a, "Design")
    assert tid, "alice has no workspace Design"

    # 2. bob is told and has it in his switcher.
    wait_for("bob's note", lambda: note(b).startswith("You were added to the workspace “Design”."), LIMIT * 2)
    assert team_id(b, "Design") == tid
    assert b.visible("#team-bar"), "bob's switcher"

    # 3. alice lets only admins invite.
    open_page(a, tid)
    a.screenshot(os.path.join(out, "workspace-page.png"))
    choose(a, "#ts-invite", "admins")
    a.click("#ts-save")

    def saved():
        page_error(a)
        return a.text("#ts-note") == "Workspace settings saved."
    wait_for("alice's settings saved", saved)
    wait_for("bob's copy of the setting", lambda: b.js(
        "var t = teamById(arguments[0]); return !!t && t.settings.invite === 'admins';", tid), LIMIT * 2)

    # 4. bob's device adds carol anyway (the page offers him no such control): refused and undone.
    got = b.d.js_async("var done = arguments[arguments.length - 1];"
                       "invoke('add_members', { conversation: arguments[0], accounts: ['carol@wexa.test'] })"
                       ".then(function () { done('ok'); }, function (e) { done(errText(e)); });", tid)
    print("bob's add_members: %s" % got, flush=True)
    if NOT_BUILT in str(got):
        raise Skip("bob: " + got)
    wait_for("alice's refusal banner", lambda: a.text("#tp-alert") == REFUSED, LIMIT * 2)
    a.screenshot(os.path.join(out, "refusal-alert.png"))
    wait_for("the audit row", lambda: a.js(
        "return !!document.querySelector('#ta-list li.warn[data-action=unauthorised]');"), LIMIT)
    a.screenshot(os.path.join(out, "audit-list.png"))
    wait_for("carol without the workspace", lambda: c.js(
        "var id = arguments[0]; return teams.every(function (t) { return t.id !== id; });", tid), LIMIT * 2)

    # 5. alice invites carol, who is told, and makes her an admin.
    a.type_into("#tp-invite", "carol")
    a.click("#tp-invite-go")
    wait_for("carol's note", lambda: note(c).startswith("You were added to the workspace “Design”."), LIMIT * 2)
    css = '#tp-people li[data-account="carol@wexa.test"] select'
    wait_for("carol's role select", lambda: a.js("return !!document.querySelector(arguments[0]);", css))
    choose(a, css, "admin")

    def admin_given():
        page_error(a)
        return a.js("var t = teamById(arguments[0]); return !!t && t.roles['carol@wexa.test'] === 'admin';", tid)
    wait_for("carol made an admin", admin_given)
    wait_for("carol's copy of her role", lambda: c.js(
        "var t = teamById(arguments[0]); return !!t && t.role === 'admin';", tid), LIMIT * 2)
    open_page(c, tid)
    wait_for("carol's role line", lambda: c.text("#tp-role") == "You: Admin")

    # 6. bob leaves.
    open_page(b, tid)
    b.click("#tp-leave")
    b.click("#tl-go")

    def left():
        err = b.text("#tl-err")
        if err:
            raise AssertionError("bob's leave: " + err)
        return note(b) == "You left the workspace “Design” and its channels."
    wait_for("bob left", left, LIMIT)
    wait_for("alice sees bob gone", lambda: a.js(
        "var t = teamById(arguments[0]); return !!t && t.members.indexOf('bob@wexa.test') < 0;", tid), LIMIT * 2)


def main():
    def body(wexa, base, tmp, insts, out):
        insts.extend(Instance(n, wexa, base, tmp) for n in ("alice", "bob", "carol"))
        scenario(*insts, out)
    return run_scenario(sys.argv[1:], "e2e_workspace_test.py", "a workspace in three windows", body)


if __name__ == "__main__":
    sys.exit(main())
