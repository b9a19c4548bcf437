#!/usr/bin/python3
"""Writes the extended page: the default page with the edits of an edits file applied.

An edit is a block
    @@ after|before|replace
    anchor lines
    @@ with
    new lines
    @@ end
and its anchor must occur exactly once in the default page, so a change there that an edit
no longer fits stops the build instead of shipping a page that lost a piece. With --embedded
the map library comes from the hub's own routes, under the same integrity hashes.
"""
import re
import sys


def edits(text):
    pattern = re.compile(r'^@@ (after|before|replace)\n(.*?)\n@@ with\n(.*?)@@ end\n',
                         re.S | re.M)
    found = pattern.findall(text)
    if not found:
        sys.exit('no edits found')
    return found


def main():
    source, edit_file, out = sys.argv[1:4]
    embedded = '--embedded' in sys.argv[4:]
    with open(source, encoding='utf-8', newline='') as f:
        page = f.read()
    with open(edit_file, encoding='utf-8', newline='') as f:
        blocks = edits(f.read())
    for kind, anchor, new in blocks:
        anchor += '\n'
        if page.count(anchor) != 1:
            sys.exit(f'{edit_file}: anchor found {page.count(anchor)} times:\n{anchor}')
        if kind == 'after':
            page = page.replace(anchor, anchor + new)
        elif kind == 'before':
            page = page.replace(anchor, new + anchor)
        else:
            page = page.replace(anchor, new)
    if embedded:
        page, n = re.subn(r'(href|src)="[^"]*/dist/(leaflet\.(?:css|js))"',
                          r'\1="/leaflet/1.9.4/\2"', page)
        if n != 2:
            sys.exit('the map library is named other than twice')
    with open(out, 'w', encoding='utf-8', newline='') as f:
        f.write(page)


main()
