#!/usr/bin/env bash
# The books of the typesetting comparison, and the peer reader's pictures of them, for
# screenshots of the same page in our reader and in calibre's `ebook-viewer` (both
# windows 1024x768; tests/gui/artifacts/compare-*.png).
#
# Books (into $OUT/books):
# - moby-dick, regime-anticancer-arabic, kusamakura-japanese-vertical-writing: the IDPF
#   EPUB 3 samples, zipped from a git directory of that repository (folder 30/) the EPUB
#   way: `mimetype` first and stored, the rest deflated; blobs the copy lacks (two audio
#   files of the vertical book) are left out.
# - maint-guide-zh: chapters 1 and 2 of the Debian New Maintainers' Guide in Chinese
#   (package maint-guide-zh-cn), its navigation bars taken out, made into an EPUB by
#   pandoc.
# Peer pictures (into $OUT/peer-<book>.png): ebook-viewer opened on the EPUB at a
# contents entry (`--open-at toc:TITLE`), its first-use overlay dismissed, the window
# 1024x768, captured with `import -window`.
# Ours: the script imports the books into a copy of the build's installation (headless,
# the automation channel's folder drop) and prints how to start it; open each book with
# 阅读, choose the same entry in 目录, and take the window with `import -window`.
#
# Needs: python3, pandoc, maint-guide-zh-cn, calibre, xdotool, imagemagick; a display
# with a window manager (e.g. /work/shared/tools/desktop-session run DIR ...).
# Usage: bench/typeset-peers.sh SAMPLES-GIT-DIR [OUT] [build-dir]
set -euo pipefail

git_dir=$1
out=$(realpath -m "${2:-/tmp/lexora-typeset-peers}")
build=$(realpath "${3:-build}")
mkdir -p "$out/books/import" "$out/calibre"
export QTWEBENGINE_DISABLE_SANDBOX=1 CALIBRE_CONFIG_DIRECTORY=$out/calibre

for sample in moby-dick regime-anticancer-arabic kusamakura-japanese-vertical-writing; do
  python3 - "$git_dir" "$sample" "$out/books/import/$sample.epub" <<'EOF'
import subprocess, sys, zipfile
git, name, target = sys.argv[1:4]
root = '30/' + name + '/'
files = subprocess.run(['git', '--git-dir', git, 'ls-tree', '-z', '-r', '--name-only', 'HEAD', root],
                       capture_output=True, check=True).stdout.decode().split('\0')
missing = []
with zipfile.ZipFile(target, 'w') as z:
    z.writestr(zipfile.ZipInfo('mimetype'), 'application/epub+zip', compress_type=zipfile.ZIP_STORED)
    for f in filter(None, files):
        if f == root + 'mimetype':
            continue
        blob = subprocess.run(['git', '--git-dir', git, 'cat-file', 'blob', 'HEAD:' + f], capture_output=True)
        if blob.returncode:
            missing.append(f)
            continue
        z.writestr(f[len(root):], blob.stdout, compress_type=zipfile.ZIP_DEFLATED)
print(target, 'missing:', missing or 'none')
EOF
done

html=/usr/share/doc/maint-guide-zh-cn/html
python3 - "$html" "$out/books" <<'EOF'
import re, sys
src, dst = sys.argv[1:3]
for name in ('start', 'first'):
    text = open(f'{src}/{name}.zh-cn.html', encoding='utf-8').read()
    text = re.sub(r'<div class="navheader">.*?</table>\s*<hr\s*/?>\s*</div>', '', text, flags=re.S)
    text = re.sub(r'<div class="navfooter">.*?</div>\s*(?=</body>)', '', text, flags=re.S)
    text = re.sub(r'<div class="toc">.*?</dl>\s*</div>', '', text, flags=re.S)
    open(f'{dst}/{name}.html', 'w', encoding='utf-8').write(text)
EOF
pandoc -f html "$out/books/start.html" "$out/books/first.html" -o "$out/books/import/maint-guide-zh.epub" \
  --metadata title="Debian 新维护者手册" --metadata lang=zh-CN --metadata author="Josip Rodin 等" 2>/dev/null

# The peer on BOOK at the contents entry TITLE, into FILE.
peer_shot() {
  local book=$1 title=$2 file=$3 pid win="" kids
  cat >"$CALIBRE_CONFIG_DIRECTORY/viewer-webengine.json" <<'EOF'
{"old_prefs_migrated": true, "session_data": {"controls_help_shown_count": 99,
 "standalone_misc_settings": {"singleinstance": false, "remember_last_read": false,
 "remember_window_geometry": false}}}
EOF
  ebook-viewer --open-at "toc:$title" "$book" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  xdotool windowsize "$win" 1024 768 windowmove "$win" 171 66
  sleep 6
  xdotool windowactivate "$win" key shift  # the first-use overlay goes with a key
  sleep 1.5
  import -window "$win" "$file"
  kids=$(pgrep -P "$pid" || true)
  # The viewer does not end on SIGTERM while its web engine is up.
  kill -9 "$pid" $kids $(for k in $kids; do pgrep -P "$k"; done) 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

if command -v ebook-viewer >/dev/null && [ -n "${DISPLAY:-}" ]; then
  peer_shot "$out/books/import/maint-guide-zh.epub" "1.1. Debian 的社会驱动力" "$out/peer-chinese.png"
  peer_shot "$out/books/import/moby-dick.epub" "Chapter 1. Loomings." "$out/peer-english.png"
  peer_shot "$out/books/import/regime-anticancer-arabic.epub" "Commencer la lecture" "$out/peer-arabic.png"
  peer_shot "$out/books/import/kusamakura-japanese-vertical-writing.epub" "一" "$out/peer-vertical.png"
else
  echo "no ebook-viewer or no display: the peer's pictures are not taken"
fi

# Ours: the books imported into a copy of the installation.
rm -rf "$out/program"
cp -a "$build/dist" "$out/program"
python3 - "$out/program" "$out/books/import" <<'EOF'
import json, os, subprocess, sys
program, folder = sys.argv[1:3]
env = {k: v for k, v in os.environ.items() if k != 'DISPLAY'}
p = subprocess.Popen([program + '/Lexora', '--headless'], cwd=program, env=env, text=True,
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
for line in p.stdout:
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get('ev') == 'ready':
        p.stdin.write(json.dumps({'cmd': 'drop', 'window': 'main', 'paths': [folder]}) + '\n')
        p.stdin.flush()
    elif event.get('ev') == 'dialog':
        p.stdin.write(json.dumps({'cmd': 'answer', 'value': False}) + '\n')
        p.stdin.flush()
    elif event.get('ev') == 'call' and 'importResult' in event.get('call', '') and 'done' in event['call']:
        break
p.stdin.close()
p.wait(timeout=60)
print('imported into', program)
EOF
echo "ours: start $out/program/lexora on this display and open each book from 书库"
