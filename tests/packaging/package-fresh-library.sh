#!/usr/bin/env bash
# A package made after the developer has used build/dist carries none of it: its
# library holds only the sample book, and no settings, book list or logs come along.
# Usage: package-fresh-library.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
bin=$2
for tool in dpkg-deb dpkg-shlibdeps sqlite3; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
[ -f "$bin/dist/Lexora.db" ] || { echo "FAIL: $bin/dist is not assembled"; exit 1; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A build tree like the developer's: the build's outputs, and a dist that has been run.
tree=$work/build
mkdir -p "$tree"
for f in bin lib samples update-key store CMakeCache.txt; do
  if [ -e "$bin/$f" ]; then ln -s "$bin/$f" "$tree/$f"; fi
done
cp -a "$bin/dist" "$tree/dist"
dist=$tree/dist
sqlite3 "$dist/Lexora.db" \
  "insert into book values (2000, '/home/dev/taxes/return.pdf', 'return', '', '', 10, 3, 9, '20260101000000', '',
                            'pdf', 0, 0, 1, 0, 'hunter2', 0, '');
   insert into remark values (1000, 2, 1, 'my own note', '20260101000000', 10, 10);
   insert into userinfo values ('dev', 'secret');"
printf '[main]\nbookpath = /home/dev/books\n' > "$dist/conf/main.cfg"
printf 'dev' > "$dist/book.dat"
mkdir -p "$dist/log" "$dist/books/2000"
printf 'run' > "$dist/log/run.log"
printf 'x' > "$dist/books/2000/return.pdf"

deb=$(bash "$src/scripts/package" --no-build --build-dir "$tree" --out "$work/out")
[ -f "$deb" ] || fail "no package made"
dpkg-deb -x "$deb" "$work/x"
inst=$work/x/opt/lexora

books=$(sqlite3 "$inst/Lexora.db" "select id || '|' || path || '|' || pwd from book")
[ "$books" = "1000|books/90001/90001.lxb|NULL" ] || fail "the packaged library holds: $books"
for table in $(sqlite3 "$inst/Lexora.db" "select name from sqlite_master where type = 'table' and name != 'book'"); do
  rows=$(sqlite3 "$inst/Lexora.db" "select count(*) from $table")
  [ "$rows" = 0 ] || fail "table $table of the packaged library has $rows rows"
done
[ "$(ls "$inst/books")" = 90001 ] || fail "books/ holds: $(ls "$inst/books")"
[ -f "$inst/books/90001/90001.lxb" ] || fail "the sample book's file is missing"
for left in conf/main.cfg book.dat log store; do
  [ ! -e "$inst/$left" ] || fail "the package holds $left"
done
[ "$(cat "$inst/packaged")" = /opt/lexora ] || fail "the marker file does not name /opt/lexora"
echo "PASS: $deb"
