#!/usr/bin/env python3
"""Builds the converter's test corpus for bench/convert-corpus.py in OUT (outside the
repository; nothing of it is committed):

  OUT/idpf/*.epub    the IDPF EPUB 3 samples (folder 30/ of a git copy of
                     IDPF/epub3-samples), each folder zipped by the EPUB rules
                     (mimetype first, stored); blobs the copy lacks are left out
  OUT/w3c/*.epub     the W3C EPUB tests (folder tests/ of a git copy of w3c/epub-tests)
  OUT/pandoc/*.epub  books pandoc makes from Markdown: Chinese, English, Arabic,
                     Hebrew, and vertical Japanese and Chinese (writing-mode in a CSS
                     file, right-to-left page progression)
  OUT/txt/*.txt      plain texts in several character sets, NAME.SET.txt (the set as
                     Python's codecs name it), made from TEXTS

  make-corpus.py OUT --idpf GITDIR --w3c GITDIR --texts FOLDER

TEXTS holds the public texts the TXT and pandoc books are made of: moby-dick.txt
(English, the Gutenberg text), sanguo.txt (三国演义, UTF-8), wudai.txt (五代殘唐,
Big5-HKSCS) and shiwupi.txt (世無匹, Big5). Arabic, Hebrew and Japanese text for pandoc
is taken from the IDPF samples' own chapters.
"""
import argparse
import html.parser
import os
import re
import subprocess
import sys
import zipfile


def git_files(gitdir, prefix):
    """(path, bytes) of every blob below prefix that the copy holds."""
    out = subprocess.run(['git', '--git-dir', gitdir, 'ls-tree', '-r', '-z', 'HEAD', prefix],
                         capture_output=True, check=True).stdout
    entries = []
    for item in out.split(b'\0'):
        if not item:
            continue
        meta, path = item.split(b'\t', 1)
        mode, kind, sha = meta.split()
        if kind == b'blob':
            entries.append((path.decode(), sha.decode()))
    cat = subprocess.Popen(['git', '--git-dir', gitdir, 'cat-file', '--batch'],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    files = []
    for path, sha in entries:
        cat.stdin.write((sha + '\n').encode())
        cat.stdin.flush()
        header = cat.stdout.readline().split()
        if len(header) < 3 or header[1] == b'missing':
            continue
        data = cat.stdout.read(int(header[2]))
        cat.stdout.read(1)
        files.append((path, data))
    cat.stdin.close()
    cat.wait()
    return files


def zip_epub(files, target):
    with zipfile.ZipFile(target, 'w') as z:
        names = dict(files)
        z.writestr(zipfile.ZipInfo('mimetype'), names.get('mimetype', b'application/epub+zip'),
                   compress_type=zipfile.ZIP_STORED)
        for name, data in files:
            if name != 'mimetype':
                z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED)


def zip_folders(gitdir, prefix, out):
    os.makedirs(out, exist_ok=True)
    books = {}
    for path, data in git_files(gitdir, prefix):
        parts = path[len(prefix):].split('/', 1)
        if len(parts) == 2:
            books.setdefault(parts[0], []).append((parts[1], data))
    for name, files in sorted(books.items()):
        if any(f == 'META-INF/container.xml' for f, _ in files):
            zip_epub(files, os.path.join(out, name + '.epub'))
    return len(books)


class Text(html.parser.HTMLParser):
    """The paragraphs of an XHTML chapter."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.paragraphs, self.now, self.skip = [], [], 0

    def handle_starttag(self, tag, attrs):
        if tag in ('script', 'style', 'head', 'rt', 'rp'):
            self.skip += 1
        elif tag in ('p', 'div', 'h1', 'h2', 'h3', 'li', 'br'):
            self.flush()

    def handle_endtag(self, tag):
        if tag in ('script', 'style', 'head', 'rt', 'rp'):
            self.skip = max(0, self.skip - 1)
        elif tag in ('p', 'div', 'h1', 'h2', 'h3', 'li'):
            self.flush()

    def handle_data(self, data):
        if not self.skip:
            self.now.append(data)

    def flush(self):
        text = re.sub(r'\s+', ' ', ''.join(self.now)).strip()
        if text:
            self.paragraphs.append(text)
        self.now = []


def sample_paragraphs(gitdir, folder, limit):
    paragraphs = []
    for path, data in sorted(git_files(gitdir, folder)):
        if path.endswith(('.xhtml', '.html')) and 'nav' not in os.path.basename(path) and 'toc' not in path:
            p = Text()
            p.feed(data.decode('utf-8', 'replace'))
            p.flush()
            paragraphs += p.paragraphs
            if sum(map(len, paragraphs)) > limit:
                break
    return paragraphs


def pandoc(markdown, target, lang, extra=()):
    src = target + '.md'
    with open(src, 'w', encoding='utf-8') as f:
        f.write(markdown)
    subprocess.run(['pandoc', src, '-o', target, '--metadata', 'lang=' + lang] + list(extra), check=True)
    os.remove(src)


def chapters_md(title, chapters):
    out = '---\ntitle: "%s"\nauthor: "Corpus"\n---\n\n' % title
    for heading, paragraphs in chapters:
        out += '# ' + heading + '\n\n' + '\n\n'.join(paragraphs) + '\n\n'
    return out


def chunked(paragraphs, heading, per):
    return [(heading(i), paragraphs[k:k + per]) for i, k in enumerate(range(0, len(paragraphs), per), 1)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--idpf', required=True)
    ap.add_argument('--w3c', required=True)
    ap.add_argument('--texts', required=True)
    a = ap.parse_args()
    out = a.out
    print('idpf', zip_folders(a.idpf, '30/', os.path.join(out, 'idpf')))
    print('w3c', zip_folders(a.w3c, 'tests/', os.path.join(out, 'w3c')))

    texts = a.texts
    moby = open(os.path.join(texts, 'moby-dick.txt'), encoding='utf-8-sig').read().replace('\r\n', '\n')
    moby = moby.replace('\r', '\n')
    sanguo = open(os.path.join(texts, 'sanguo.txt'), encoding='utf-8').read().replace('\r\n', '\n')
    sanguo = re.sub(r'</p>\s*<p>|<p>|</p>', '\n', sanguo)
    sanguo = re.sub(r'\n\s*\n+', '\n', sanguo)
    wudai = open(os.path.join(texts, 'wudai.txt'), 'rb').read().decode('big5hkscs')
    shiwupi = open(os.path.join(texts, 'shiwupi.txt'), 'rb').read().decode('big5')

    txt = os.path.join(out, 'txt')
    os.makedirs(txt, exist_ok=True)
    def write(name, text, codec, newline='\n'):
        # What a single-byte set cannot hold becomes '?', in the file and so in its text.
        with open(os.path.join(txt, '%s.%s.txt' % (name, codec)), 'wb') as f:
            f.write(text.replace('\n', newline).encode(codec, 'replace'))
    write('moby-dick', moby, 'utf-8')
    write('moby-dick-cr', moby, 'utf-8', '\r')
    write('sanguo', sanguo, 'utf-8', '\r\n')
    write('sanguo', sanguo, 'gb18030')
    write('sanguo-part', sanguo[:200000], 'utf-16')
    write('wudai', wudai, 'big5hkscs')
    write('shiwupi', shiwupi, 'big5')
    write('shiwupi-part', shiwupi[:60000], 'utf-8-sig')
    write('moby-dick-part', moby[:300000], 'cp1252')
    write('moby-dick-part', moby[:300000].replace('\u2019', "'").replace('\u2018', "'")
          .replace('\u201c', '"').replace('\u201d', '"').replace('\u2014', '--'), 'latin-1')

    pd = os.path.join(out, 'pandoc')
    os.makedirs(pd, exist_ok=True)
    # English: the first chapters of Moby-Dick, unwrapped.
    body = moby[moby.find('CHAPTER 1. Loomings.', moby.find('CHAPTER 1. Loomings.') + 1):]
    parts = re.split(r'\n(CHAPTER \d+\. [^\n]*)\n', '\n' + body)
    chapters = []
    for k in range(1, min(len(parts), 61), 2):
        paragraphs = [re.sub(r'\s+', ' ', p).strip() for p in parts[k + 1].split('\n\n')]
        chapters.append((parts[k], [p for p in paragraphs if p]))
    pandoc(chapters_md('Moby-Dick (chapters 1-30)', chapters), os.path.join(pd, 'en-moby-dick.epub'), 'en')
    # Chinese: the first chapters of 三国演义, with bold and italic stretches.
    lines = [l.strip() for l in sanguo.split('\n') if l.strip()]
    chapters, current = [], None
    for l in lines:
        if re.match(r'^第[一二三四五六七八九十百]+回', l):
            current = (l, [])
            chapters.append(current)
        elif current:
            current[1].append(l)
        if len(chapters) > 12:
            break
    chapters = chapters[:12]
    pandoc(chapters_md('三国演义（前十二回）', chapters), os.path.join(pd, 'zh-sanguo.epub'), 'zh-CN')
    # Arabic, Hebrew and Japanese text from the IDPF samples.
    ar = sample_paragraphs(a.idpf, '30/regime-anticancer-arabic/', 60000)
    pandoc(chapters_md('عربي', chunked(ar, lambda i: 'الفصل %d' % i, 25)), os.path.join(pd, 'ar-sample.epub'), 'ar',
           ['--metadata', 'dir=rtl'])
    he = sample_paragraphs(a.idpf, '30/israelsailing/', 60000)
    pandoc(chapters_md('עברית', chunked(he, lambda i: 'פרק %d' % i, 20)), os.path.join(pd, 'he-sample.epub'), 'he',
           ['--metadata', 'dir=rtl'])
    css = os.path.join(pd, 'vertical.css')
    with open(css, 'w') as f:
        f.write('html { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; }\n')
    ja = sample_paragraphs(a.idpf, '30/kusamakura-japanese-vertical-writing/', 80000)
    vertical = ['--css', css, '--metadata', 'page-progression-direction=rtl']
    pandoc(chapters_md('草枕', chunked(ja, lambda i: '第%d章' % i, 30)), os.path.join(pd, 'ja-vertical.epub'), 'ja',
           vertical)
    pandoc(chapters_md('三国演义（竖排）', chapters[:4]), os.path.join(pd, 'zh-vertical.epub'), 'zh-TW', vertical)
    os.remove(css)
    print('pandoc and txt done')


if __name__ == '__main__':
    sys.exit(main())
