#!/bin/bash
# The man page, as the build writes it, renders without a warning from
# groff, man or mandoc, and its DIAGNOSTICS section lists exactly the
# messages the program writes to standard error.
#   Usage: man_page_test.sh SOURCE-DIR PAGE
set -euo pipefail
source_dir=$1
page=$2
failed=0

warnings=$(groff -ww -man -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff -ww warns:"; echo "$warnings"; failed=1; }
warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
[ -z "$warnings" ] || { echo "man --warnings warns:"; echo "$warnings"; failed=1; }
warnings=$(mandoc -T lint -W warning "$page" 2>&1) || true
[ -z "$warnings" ] || { echo "mandoc -T lint warns:"; echo "$warnings"; failed=1; }

# At 80 columns no line is too long, and no highlighted text starts with
# spaces, which filling would leave in the middle of a line.
long_lines=$(LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | col -b | expand | awk 'length > 80')
[ -z "$long_lines" ] || { echo "longer than 80 columns:"; echo "$long_lines"; failed=1; }
spaced=$(grep -nE '^\.(B|I|BI|IB|BR|RB|IR|RI) +"  ' "$page") || true
[ -z "$spaced" ] || { echo "highlighted text that starts with spaces:"; echo "$spaced"; failed=1; }

# The messages in the code: every format string written to standard error,
# with each %s or number standing for one or more words.
mapfile -t messages < <(
  sed -nE -e 's/.*fprintf\(stderr, "([^"]*)".*/\1/p' -e 's/.*print_(failure|error_line)\("([^"]*)".*/\2/p' \
    -e 's/.*fputs\("([^"]*)", stderr\).*/\1/p' "$source_dir/src/sniffer.cpp" |
    sed -e 's/\\n//g')
[ "${#messages[@]}" -ge 8 ] || { echo "found only ${#messages[@]} messages in the code"; exit 1; }

# The messages in the page: the tags of DIAGNOSTICS, the lines after .TP,
# read from the page's source, so that no formatter's version decides how
# they look: the macro name goes, quoted arguments lose their quotes, the
# alternating-font macros (.BI, .IB, ...) join their arguments, and the
# escapes for the apostrophe and the minus become the characters.
mapfile -t documented < <(awk '
  function tag_text(line,   macro, rest, i, c, quoted, word, started, count, args, separator, text) {
    macro = line
    sub(/ .*/, "", macro)
    rest = substr(line, length(macro) + 2)
    for (i = 1; i <= length(rest); i++) {
      c = substr(rest, i, 1)
      if (c == "\"") { quoted = !quoted; started = 1; continue }
      if (c == " " && !quoted) { if (started) { args[++count] = word; word = ""; started = 0 } continue }
      word = word c
      started = 1
    }
    if (started) args[++count] = word
    separator = (macro == ".B" || macro == ".I") ? " " : ""
    for (i = 1; i <= count; i++) text = text (i > 1 ? separator : "") args[i]
    gsub(/\\\(aq/, "\047", text)
    gsub(/\\-/, "-", text)
    gsub(/\\&/, "", text)
    return text
  }
  /^\.SH / { on = ($2 == "DIAGNOSTICS"); next }
  on && tag { print tag_text($0); tag = 0; next }
  on && /^\.TP/ { tag = 1 }' "$page")
[ "${#documented[@]}" -ge 8 ] || { echo "found only ${#documented[@]} messages in DIAGNOSTICS"; exit 1; }

# (A here-string, not a pipe: grep -q may stop reading before printf has
# written all, and pipefail would take that for no match.)
documented_text=$(printf '%s\n' "${documented[@]}")
pattern_of() { sed -e 's/[][\.*^$+?(){}|/]/\\&/g' -e 's/%[sud]/.+/g' <<< "$1"; }
for message in "${messages[@]}"; do
  pattern=$(pattern_of "$message")
  grep -qxE "$pattern" <<< "$documented_text" || { echo "not in DIAGNOSTICS: $message"; failed=1; }
done
for line in "${documented[@]}"; do
  found=0
  for message in "${messages[@]}"; do
    grep -qxE "$(pattern_of "$message")" <<< "$line" && found=1
  done
  [ "$found" -eq 1 ] || { echo "in DIAGNOSTICS but not in the code: $line"; failed=1; }
done
[ "$failed" -eq 0 ] && echo "man page: ok (${#messages[@]} messages)"
exit "$failed"
