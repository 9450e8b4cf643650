// Cases of the backup and restore dialogs, added to the page test's cases.
"use strict";
(function () {
  var H = window.__caseHelpers;
  var F = H.F, eq = H.eq, ok = H.ok, until = H.until, visible = H.visible, txt = H.txt, click = H.click;
  var cases = window.__cases;
  var WORDS = ["abandon", "ability", "able", "about", "above", "absent", "absorb", "abstract", "absurd", "abuse",
               "access", "accident", "account", "accuse", "achieve", "acid", "acoustic", "acquire", "across", "act",
               "action", "actor", "actress", "actual"];
  function $(id) { return document.getElementById(id); }
  function shown(ids) { return ids.filter(function (id) { return visible(id); }); }
  var BUTTONS = ["bk-disable", "bk-close", "bk-enable", "bk-wrote", "bk-check", "bk-done"];

  cases.backup_status_rows_ages_and_sizes = async function () {
    await H.signedIn([]);
    var now = Date.now() / 1000;
    eq([window.bkAge(now - 89, now).split(" · ")[0], window.bkAge(now - 90, now).split(" · ")[0],
        window.bkAge(now - 5400, now).split(" · ")[0], window.bkAge(now - 129600, now).split(" · ")[0],
        window.bkAge(null, now)], ["just now", "2 min ago", "2 h ago", "2 days ago", "never"], "ages");
    eq([window.bkSize(1023), window.bkSize(1024), window.bkSize(1048576), window.bkSize(0)],
       ["1023 B", "1.0 KB", "1.0 MB", "—"], "sizes");
    F().on("backup_status", { enabled: true, phrase_on_device: false, last_backup: null, bytes: 0 });
    click("me-backup-open");
    await until(function () { return visible("bk-on"); }, "phase on");
    eq(txt("bk-st"), "On · encrypted with your recovery phrase", "status");
    eq(txt("bk-phrase"), "Not on this device (forgotten here)", "phrase");
    eq(txt("bk-last"), "never", "last");
    ok(!visible("bk-show") && !visible("bk-forget") && visible("bk-now") && visible("bk-new"), "buttons");
    eq(shown(BUTTONS), ["bk-disable", "bk-close"], "bottom buttons");

    // Turning off asks first; a failure shows its text and keeps the phase.
    F().confirmAnswer = false;
    click("bk-disable");
    await F().settle(3);
    eq(F().dialogs.slice(-1)[0].text, "Turn off backup and delete the backup on the server? If you then lose this device, your messages cannot be recovered.", "asked");
    eq(F().named("backup_disable").length, 0, "not on cancel");
    F().confirmAnswer = true;
    F().fail("backup_disable", "Error: network: down");
    click("bk-disable");
    await until(function () { return txt("bk-err") === "network: down"; }, "error shown");
    ok(visible("bk-on"), "phase kept");
  };

  cases.backup_first_write_down_and_check = async function () {
    await H.signedIn([]);
    F().on("backup_status", { enabled: false, phrase_on_device: false, last_backup: null, bytes: 0 });
    click("me-backup-open");
    await until(function () { return visible("bk-off"); }, "phase off");
    F().on("backup_enable", { words: WORDS });
    click("bk-enable");
    await until(function () { return visible("bk-words"); }, "words");
    eq(Array.prototype.map.call(document.querySelectorAll("#bk-grid li"), function (li) { return li.textContent; }), WORDS, "grid");
    eq(shown(BUTTONS), ["bk-wrote"], "only the write-down button");
    $("dlg-backup").dispatchEvent(new Event("cancel", { cancelable: true }));
    ok($("dlg-backup").open && visible("bk-words"), "Escape does nothing");
    click("bk-wrote");
    var inputs = Array.prototype.slice.call(document.querySelectorAll("#bk-ask input"));
    var pos = inputs.map(function (i) { return Number(i.dataset.pos); });
    eq(pos.length, 3, "three asked");
    ok(pos[0] < pos[1] && pos[1] < pos[2], "distinct and ascending");
    inputs[0].value = "zzzz";
    inputs[1].value = WORDS[pos[1]].slice(0, 4).toUpperCase() + " ";
    inputs[2].value = "qqq";
    click("bk-check");
    eq(txt("bk-err"), "Words #" + (pos[0] + 1) + ", #" + (pos[2] + 1) + " do not match. Check what you wrote down.", "two wrong");
    inputs[0].value = WORDS[pos[0]];
    inputs[2].value = WORDS[pos[2]].length > 3 ? WORDS[pos[2]].slice(0, 3) : "xyz";
    click("bk-check");
    eq(txt("bk-err"), "Word #" + (pos[2] + 1) + " does not match. Check what you wrote down.", "three letters fail");
    inputs[2].value = WORDS[pos[2]];
    F().on("backup_status", { enabled: true, phrase_on_device: true, last_backup: Date.now() / 1000 - 10, bytes: 2048 });
    click("bk-check");
    await until(function () { return visible("bk-on"); }, "on after the check");
    eq(txt("bk-size"), "2.0 KB", "size");
    eq(document.querySelectorAll("#bk-grid li").length, 0, "words forgotten");
  };

  // The e-mail hand-over's failure names its cause, as the desktop's answer gave it.
  cases.backup_email_failure_says_why = async function () {
    await H.signedIn([]);
    F().on("backup_status", { enabled: false, phrase_on_device: false, last_backup: null, bytes: 0 });
    click("me-backup-open");
    await until(function () { return visible("bk-off"); }, "phase off");
    F().on("backup_enable", { words: WORDS });
    click("bk-enable");
    await until(function () { return visible("bk-words"); }, "words");
    click("bk-mail-btn");
    ok(visible("bk-mail"), "address asked");
    $("bk-mail-to").value = "alice@example.test";
    var why = "the mail program did not take the e-mail, so nothing was sent: the desktop could not open a mail program";
    F().fail("backup_email", "Error: " + why);
    click("bk-mail-open");
    await until(function () { return txt("bk-err") === why; }, "the cause shown");
    eq(F().named("backup_email").slice(-1)[0].args, { to: "alice@example.test" }, "sent to");
    ok(visible("bk-words"), "words kept");
  };

  cases.backup_restore_dialog = async function () {
    await H.signedIn([]);
    window.openRestore();
    ok(visible("dlg-restore"), "open");
    eq(txt("rs-count"), "0 of 24 words", "count");
    var ta = $("rs-text");
    F().on("backup_word_suggestions", function (a) { return a.prefix.toLowerCase() === "ab" ? ["abandon", "ability"] : []; });
    ta.value = "a";
    ta.dispatchEvent(new Event("input"));
    await F().settle(3);
    eq(F().named("backup_word_suggestions").length, 0, "one letter asks nothing");
    ta.value = "zoo ab";
    ta.dispatchEvent(new Event("input"));
    await until(function () { return document.querySelectorAll("#rs-sugg button").length === 2; }, "suggestions");
    eq(txt("rs-count"), "2 of 24 words", "count of runs");
    /** @type {HTMLButtonElement} */ (document.querySelector("#rs-sugg button")).click();
    eq(ta.value, "zoo abandon ", "chosen word");
    F().fail("backup_check_phrase", "\"zoo\" is not a recovery word");
    click("rs-go");
    await until(function () { return txt("rs-err") !== ""; }, "check error");
    eq(F().named("backup_restore").length, 0, "never sent");
    F().on("backup_check_phrase", WORDS);
    F().on("backup_restore", { conversations: 1, messages: 2, rejoin_requested: 1, backup_created: 0 });
    click("rs-go");
    await until(function () { return visible("rs-result"); }, "summary");
    eq(F().named("backup_restore")[0].args, { phrase: WORDS.join(" ") }, "the checked words");
    eq(txt("rs-summary"), "Restored 1 conversation and 2 messages from your backup.", "summary");
    ok(visible("rs-done") && !visible("rs-go") && !visible("rs-cancel"), "done only");
  };
})();
