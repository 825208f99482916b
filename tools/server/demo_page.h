// The launcher page that the local publisher server shows. It looks like a publisher's launcher
// page (artwork, news, progress bars, a start button), sends its commands through hidden frames
// and shows every notification it receives. Query parameters of the page URL:
//   game=FOLDER  the game folder it hands the launcher (default: the launcher's folder)
//   user=NAME    the player's user text
//   auto=1       checks and patches by itself once loaded (the unattended demo and the tests)
//   play=1       with auto=1: the player will press START once the game is ready; close then
//                counts from the game's end
//   close=MS     with auto=1: closes the launcher MS milliseconds after the game is ready, or,
//                with play=1, after the game has ended and the launcher is back
//   info=PATH    the launcher information document the launcher checks for a new launcher
//                version on "loaded" (a path on this server; default: none)
// Every notification is also reported to POST /launcher/report with the script type of each
// argument, so that the unattended demo and the tests can see what the page received.
#pragma once

namespace server {

// Served as is, except that ornaserver searches for the exact text "return q.game || '';" and
// replaces it when given --game, so changing that line stops the replacement. Commands go out one
// at a time as hidden frames with command: URLs, 40 ms apart. Each function installed by note
// reports its arguments to /launcher/report and logs them before its handler runs. The first START
// sends do_start and check_p; a check result of 3 sends start_p|1, a result of 2 means the game is
// ready, and a patch result of 0 asks for version_info and also marks it ready. Once ready, START
// sends execute|KOR.
inline constexpr char kDemoPage[] = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ORNA</title>
<style>
 * { box-sizing: border-box; }
 html, body { margin: 0; width: 800px; height: 600px; overflow: hidden; user-select: none;
   font: 13px "DejaVu Sans", "Noto Sans", sans-serif; color: #e9eef5; background: #0b1020; }
 #art { position: absolute; inset: 0; border-radius: 18px; overflow: hidden;
   background: radial-gradient(ellipse at 70% 20%, #3b4f8f 0%, #1b2447 45%, #0b1020 80%); }
 #art svg { position: absolute; left: 0; bottom: 0; }
 #bar { position: absolute; left: 0; top: 0; width: 800px; height: 44px; padding: 10px 22px;
   background: linear-gradient(#0b1020cc, #0b102000); cursor: move; }
 #logo { font: bold 22px "DejaVu Serif", serif; letter-spacing: 6px; color: #f5c451;
   text-shadow: 0 0 12px #f5c45188; }
 #logo small { font: 11px "DejaVu Sans", sans-serif; letter-spacing: 1px; color: #aab6d3; margin-left: 10px; }
 .win { position: absolute; top: 52px; width: 28px; height: 24px; border: 0; border-radius: 6px;
   background: #ffffff1a; color: #dfe6f3; font-size: 15px; cursor: pointer; }
 .win:hover { background: #ffffff33; }
 #min { right: 56px; } #x { right: 22px; } #x:hover { background: #c0392b; }
 #news { position: absolute; left: 22px; top: 92px; width: 430px; height: 300px; padding: 16px 18px;
   background: #0b1020b0; border: 1px solid #ffffff1f; border-radius: 12px; backdrop-filter: blur(4px); }
 h2 { margin: 0 0 10px; font-size: 14px; letter-spacing: 2px; color: #f5c451; text-transform: uppercase; }
 .item { padding: 8px 0; border-bottom: 1px solid #ffffff14; }
 .item b { color: #fff; } .item .desc { display: block; color: #9aa7c2; font-size: 12px; margin-top: 3px; }
 .tag { display: inline-block; padding: 1px 6px; margin-right: 6px; border-radius: 4px; font-size: 10px;
   background: #f5c451; color: #1b2447; font-weight: bold; }
 #side { position: absolute; right: 22px; top: 92px; width: 300px; height: 300px; padding: 16px 18px;
   background: #0b1020b0; border: 1px solid #ffffff1f; border-radius: 12px; }
 #side label { display: flex; align-items: center; gap: 8px; margin: 6px 0; color: #cfd8ea; }
 #ver { margin: 10px 0; color: #9aa7c2; }
 #log { height: 118px; overflow: auto; margin: 0; padding: 6px; border-radius: 6px; background: #00000055;
   color: #8fa0c0; font: 10px "DejaVu Sans Mono", monospace; white-space: pre-wrap; }
 #bottom { position: absolute; left: 22px; right: 22px; bottom: 22px; height: 150px; padding: 16px 18px;
   background: #0b1020d0; border: 1px solid #ffffff1f; border-radius: 12px; }
 #status { font-size: 15px; color: #fff; } #file { color: #9aa7c2; font-size: 12px; height: 16px; margin: 4px 0 8px;
   white-space: nowrap; overflow: hidden; text-overflow: ellipsis; width: 520px; }
 .track { width: 520px; height: 10px; margin: 6px 0; border-radius: 5px; background: #ffffff1a; overflow: hidden; }
 .fill { height: 10px; width: 0; border-radius: 5px; transition: width 0.1s linear; }
 #cur { background: linear-gradient(90deg, #4aa3ff, #7cc4ff); }
 #tot { background: linear-gradient(90deg, #f5a623, #f5c451); }
 .nums { width: 520px; display: flex; justify-content: space-between; color: #8fa0c0; font-size: 11px; }
 #start { position: absolute; right: 18px; top: 28px; width: 190px; height: 92px; border: 0; border-radius: 10px;
   font: bold 24px "DejaVu Sans", sans-serif; letter-spacing: 3px; color: #1b2447; cursor: pointer;
   background: linear-gradient(#ffd976, #f5a623); box-shadow: 0 6px 24px #f5a62366; }
 #start:disabled { background: #3a4563; color: #7f8aa6; box-shadow: none; cursor: default; }
</style></head>
<body>
<div id="art"><svg width="800" height="600" viewBox="0 0 800 600">
 <circle cx="520" cy="70" r="40" fill="#f5e6b8" opacity="0.16"/>
 <path d="M0 470 L90 380 L150 420 L260 300 L350 400 L430 340 L520 430 L610 330 L700 410 L800 350 L800 600 L0 600 Z" fill="#151c38"/>
 <path d="M0 520 L120 450 L210 500 L330 420 L450 510 L560 450 L680 520 L800 470 L800 600 L0 600 Z" fill="#0e1430"/>
</svg></div>
<div id="bar"><span id="logo">ORNA<small>Chronicles of the Reach &middot; Launcher</small></span></div>
<button class="win" id="min" title="Minimise" onclick="cmd('minwnd')">&#8211;</button>
<button class="win" id="x" title="Close" onclick="cmd('close')">&#215;</button>
<div id="news"><h2>News</h2>
 <div class="item"><span class="tag">EVENT</span><b>Festival of Lanterns</b><span class="desc">Double experience in the Reach until the end of the month.</span></div>
 <div class="item"><span class="tag">PATCH</span><b>Version 3: the Sunken Library</b><span class="desc">A new dungeon, balance changes for all classes, faster loading.</span></div>
 <div class="item"><span class="tag">NOTICE</span><b>Maintenance on Thursday</b><span class="desc">Servers are down from 06:00 to 08:00 UTC.</span></div>
 <div class="item"><span class="tag">GUIDE</span><b>New to Orna?</b><span class="desc">Start with the guide of the first ten levels.</span></div>
</div>
<div id="side"><h2>Launcher</h2>
 <label><input type="checkbox" id="bg" onchange="saveSettings()"> Download updates in the background</label>
 <div id="ver">Installed version: &ndash;</div>
 <pre id="log"></pre>
</div>
<div id="bottom">
 <div id="status">Welcome.</div><div id="file">&nbsp;</div>
 <div class="track"><div class="fill" id="cur"></div></div>
 <div class="nums"><span id="curtext">file</span><span id="speed"></span></div>
 <div class="track"><div class="fill" id="tot"></div></div>
 <div class="nums"><span id="tottext">total</span><span></span></div>
 <button id="start" onclick="onStart()">UPDATE</button>
</div>
<script>
 var q = {}; location.search.substring(1).split('&').forEach(function (p) {
   var i = p.indexOf('='); if (i > 0) q[decodeURIComponent(p.substring(0, i))] = decodeURIComponent(p.substring(i + 1)); });
 var base = location.protocol + '//' + location.host + '/orna';
 var user = q.user || 'demo-player';
 var state = 'idle';
 function $(id) { return document.getElementById(id); }
 function log(t) { var l = $('log'); l.textContent += t + '\n'; l.scrollTop = 1e9; }
 // Commands leave one at a time: two navigations in one script would deliver only the last.
 // Each frame stays a while after its navigation: a frame removed before the launcher has
 // seen its navigation (a busy machine) takes the command with it.
 var queue = [], busy = false;
 function cmd(c) { queue.push(c); if (!busy) pump(); }
 function pump() {
   if (!queue.length) { busy = false; return; }
   busy = true;
   var f = document.createElement('iframe'); f.style.display = 'none'; document.body.appendChild(f);
   f.src = 'command:' + queue.shift();
   setTimeout(function () { f.remove(); }, 10000);
   setTimeout(pump, 40);
 }
 function report(name, args) {
   var typed = Array.prototype.map.call(args, function (a) { return [typeof a, a]; });
   var body = JSON.stringify({ call: name, args: typed, stage: state });
   try { fetch('/launcher/report', { method: 'POST', body: body, keepalive: true }); } catch (e) {}
 }
 function stage(s, text) { state = s; $('status').textContent = text; report('stage', [s]); }
 function note(name, f) {
   window[name] = function () { report(name, arguments); log(name + '(' + Array.prototype.join.call(arguments, ', ') + ')'); return f ? f.apply(null, arguments) : undefined; };
 }
 function mb(v) { return v >= 1048576 ? (v / 1048576).toFixed(1) + ' MB' : Math.round(v / 1024) + ' KB'; }
 note('l2w_getBaseUrl', function () { return base; });
 note('l2w_getLauncherInfoUrl', function () {
   return q.info ? location.protocol + '//' + location.host + '/' + q.info.replace(/^\/+/, '') : ''; });
 note('l2w_getExeInfo', function () { return q.game || ''; });
 note('l2w_getServerList', function () { return location.protocol + '//' + location.host + '/serverlist.xml'; });
 note('l2w_getUserPermission', function () { return '0'; });
 note('l2w_getUserCharCnt', function () { return '102|102,2|201,1|'; });
 note('l2w_getOTP', function () { return 'demo-otp-' + Date.now(); });
 note('l2w_getWebLinkUrl', function (id, text) { return base + '/web/' + id + '|' + text; });
 note('l2w_getQuestClearUrl', function (a, b) { return base + '/quest/' + a + '/' + b; });
 note('l2w_gameEvent', function (code) { $('status').textContent = 'Playing (game event ' + code + ')'; });
 note('l2w_setCustomValue'); note('l2w_trackEvent'); note('l2w_openPopup');
 note('l2w_gamePath');
 note('l2w_launcherWndResult');
 note('l2w_tooManyRetry', function () { return 1; });
 note('l2w_checkPatchResult', function (r, s, t, c, k) {
   if (r === 3) { stage('patching', 'An update is available. Patching...'); cmd('start_p|1'); }
   else if (r === 2) { ready(); }  // already up to date
   else stage('failed', 'Update check failed (' + s + ' ' + t + ', code ' + k + ')');
 });
 note('l2w_patchResult', function (r, s, t, c, k) {
   if (r === 0) { $('cur').style.width = '100%'; $('tot').style.width = '100%'; cmd('version_info'); ready(); }
   else stage('failed', 'Patching stopped (' + s + ' ' + t + ', code ' + k + ')');
 });
 note('l2w_bgDownloadResult');
 note('l2w_currentFile', function (s, f) { $('file').textContent = f ? f : ' '; });
 note('l2w_currentProgress', function (p, done, total, speed) {
   $('cur').style.width = p + '%'; $('curtext').textContent = mb(done) + ' / ' + mb(total);
   $('speed').textContent = speed ? (speed + ' KB/s') : '';
 });
 note('l2w_totalProgress', function (p, done, total) {
   $('tot').style.width = p + '%'; $('tottext').textContent = done + ' / ' + total + ' files (' + p + '%)';
 });
 note('l2w_versionInfoResult', function (r, installed, published) {
   $('ver').textContent = r === 0 ? ('Installed version: ' + installed + ' (published ' + published + ')') : 'Installed version: -';
 });
 note('l2w_settingInfoResult', function (json) {
   try { $('bg').checked = JSON.parse(json).use_bg_download === 1; } catch (e) {}
 });
 note('l2w_gameEnd', function (code, detail) {
   // The launcher is shown again: the player can start the game again or close.
   stage('returned', 'Welcome back. The game ended with code ' + code + ' (detail ' + detail + ').');
   state = 'ready';
   $('start').disabled = false;
   if (q.auto === '1' && q.close) setTimeout(function () { cmd('close'); }, parseInt(q.close, 10));
 });
 note('l2w_externalCommand');
 note('l2w_systemInfoResult'); note('l2w_displayInfoResult'); note('l2w_pingResult');
 function saveSettings() { cmd('set_setting_info|' + JSON.stringify({ use_bg_download: $('bg').checked ? 1 : 0 })); }
 function ready() {
   stage('ready', 'The game is up to date. Have fun!');
   $('start').disabled = false; $('start').textContent = 'START';
   if (q.auto === '1' && q.close && q.play !== '1') setTimeout(function () { cmd('close'); }, parseInt(q.close, 10));
 }
 function onStart() {
   if (state === 'ready') {
     // The launcher hides itself while the game runs and answers l2w_gameEnd when it is back.
     $('start').disabled = true; stage('playing', 'Starting the game...');
     cmd('execute|KOR'); return;
   }
   $('start').disabled = true; stage('checking', 'Checking for updates...');
   cmd('do_start|' + user); cmd('check_p');
 }
 window.onload = function () {
   stage('loaded', 'Welcome, ' + user + '.');
   cmd('loaded'); cmd('client|0,44,800,600'); cmd('login|' + user); cmd('get_setting_info');
   if (q.auto === '1') setTimeout(onStart, 300);
 };
</script>
</body></html>
)HTML";

}  // namespace server
