#!/usr/bin/env python3
"""The benchmark's big book as an EPUB 3, for a peer reader beside ours.

Reads the text that `bench_reader_bigbook --pages N --write-text FILE` writes (the same
characters our paged book holds: each page 12 lines of 24 CJK characters, each fifth
page after a "# 第N节" heading) and writes an EPUB with the same content: each heading an
<h2>, each page's text one paragraph, 50 sections (250 of our pages) per XHTML file,
the nav document listing the files. Only the standard library is used.

Usage: bench/bigbook-epub.py TEXT OUT.epub
"""
import html
import sys
import zipfile

PER_FILE = 50


def chapters(text):
    sections, current = [], None
    for block in text.split('\n\n'):
        lines = [line for line in block.split('\n') if line]
        if not lines:
            continue
        if lines[0].startswith('# '):
            current = [lines[0][2:], []]
            sections.append(current)
            lines = lines[1:]
        current[1].append(''.join(lines))
    for start in range(0, len(sections), PER_FILE):
        yield sections[start:start + PER_FILE]


def xhtml(title, body):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE html>\n'
            '<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="zh" lang="zh"><head>'
            f'<title>{html.escape(title)}</title></head><body>{body}</body></html>\n')


def main():
    source, out = sys.argv[1], sys.argv[2]
    with open(source, encoding='utf-8') as f:
        text = f.read()
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo('mimetype'), 'application/epub+zip', compress_type=zipfile.ZIP_STORED)
        z.writestr('META-INF/container.xml',
                   '<?xml version="1.0"?><container version="1.0" '
                   'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                   '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
                   '</rootfiles></container>')
        names = []
        for i, group in enumerate(chapters(text)):
            body = ''.join(f'<h2>{html.escape(h)}</h2>' + ''.join(f'<p>{html.escape(p)}</p>' for p in pages)
                           for h, pages in group)
            name = f'c{i:05d}.xhtml'
            z.writestr('OEBPS/' + name, xhtml(group[0][0], body))
            names.append((name, group[0][0]))
        nav = ''.join(f'<li><a href="{n}">{html.escape(t)}</a></li>' for n, t in names)
        z.writestr('OEBPS/nav.xhtml', xhtml('目录', f'<nav xmlns:epub="http://www.idpf.org/2007/ops" '
                                               f'epub:type="toc"><ol>{nav}</ol></nav>'))
        manifest = ''.join(f'<item id="c{i}" href="{n}" media-type="application/xhtml+xml"/>'
                           for i, (n, _) in enumerate(names))
        spine = ''.join(f'<itemref idref="c{i}"/>' for i in range(len(names)))
        z.writestr('OEBPS/content.opf',
                   '<?xml version="1.0" encoding="utf-8"?>'
                   '<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">'
                   '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
                   f'<dc:identifier id="id">bigbook-{len(names)}</dc:identifier><dc:title>两万页</dc:title>'
                   '<dc:creator>基准</dc:creator><dc:language>zh</dc:language>'
                   '<meta property="dcterms:modified">2026-01-01T00:00:00Z</meta></metadata>'
                   '<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>'
                   f'{manifest}</manifest><spine>{spine}</spine></package>')


if __name__ == '__main__':
    main()
