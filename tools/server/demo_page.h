// The launcher page that the local publisher server shows: it answers the launcher's page
// functions and sends commands through a hidden frame.
#pragma once

namespace server {

inline constexpr char kDemoPage[] = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ORNA</title>
<style>
 body { margin: 0; font: 14px sans-serif; background: #101820; color: #e8eef2; }
 header { padding: 24px; background: linear-gradient(#26384a, #101820); }
 main { padding: 0 24px; }
 button { padding: 8px 18px; margin-right: 8px; }
 #bar { height: 12px; background: #2a3a4a; margin: 12px 0; }
 #fill { height: 12px; width: 0; background: #4caf50; }
 pre { color: #9ab; height: 180px; overflow: auto; }
</style></head>
<body>
<header><h1>ORNA</h1><div>Local demo page of the publisher server</div></header>
<main>
 <button onclick="run('do_start|demo-player')">Start</button>
 <button onclick="run('check_p')">Check</button>
 <button onclick="run('start_p|1')">Patch</button>
 <button onclick="run('abort_p')">Abort</button>
 <button onclick="run('execute|KOR')">Play</button>
 <button onclick="run('close')">Close</button>
 <div id="file"></div><div id="bar"><div id="fill"></div></div><pre id="log"></pre>
</main>
<iframe id="cmd" style="display:none"></iframe>
<script>
 var base = location.protocol + '//' + location.host + '/orna';
 function log(t) { var l = document.getElementById('log'); l.textContent += t + '\n'; l.scrollTop = 1e9; }
 function run(c) { document.getElementById('cmd').src = 'command:' + c; }
 window.l2w_getBaseUrl = function () { return base; };
 window.l2w_getLauncherInfoUrl = function () { return ''; };
 window.l2w_getExeInfo = function () { return ''; };
 window.l2w_getServerList = function () { return location.protocol + '//' + location.host + '/serverlist.xml'; };
 window.l2w_getUserPermission = function () { return '0'; };
 window.l2w_getUserCharCnt = function () { return '102|102,2|201,1|'; };
 window.l2w_getOTP = function () { return 'demo-otp-' + Date.now(); };
 window.l2w_getWebLinkUrl = function (id, text) { return base + '/web/' + id + '|' + text; };
 window.l2w_getQuestClearUrl = function (a, b) { return base + '/quest/' + a + '/' + b; };
 window.l2w_gameEvent = function (code) { log('game event ' + code); };
 window.l2w_setCustomValue = function (i, k, v) { log('custom ' + k + '=' + v); };
 window.l2w_trackEvent = function (kind, a, b) { log('track ' + kind + ' ' + a + ' ' + b); };
 window.l2w_openPopup = function (id) { log('popup ' + id); };
 window.l2w_checkPatchResult = function (r, s, t, c, k) { log('check ' + r + ' (state ' + s + ', code ' + k + ')'); };
 window.l2w_patchResult = function (r, s, t, c, k) { log('patch ' + r + ' (state ' + s + ' ' + t + ', code ' + k + ')'); };
 window.l2w_currentFile = function (stage, file) { document.getElementById('file').textContent = stage + ' ' + file; };
 window.l2w_totalProgress = function (p) { document.getElementById('fill').style.width = p + '%'; };
 window.l2w_gameEnd = function (code, detail) { log('game end ' + code + '/' + detail); };
 window.onload = function () { run('loaded'); };
</script>
</body></html>
)HTML";

}  // namespace server
