# Writes the Debian changelog of the package from CHANGELOG.md:
#   awk -v version=1.3.0 -v revision=1 -v maintainer='Name <address>' -f changelog.awk CHANGELOG.md
# Each "## [X.Y.Z] - YYYY-MM-DD" release becomes one entry, "vek (X.Y.Z-1) unstable", the
# latest with the package's Debian revision; each "### Section" a "  * Section:" line and each
# "- item" (with its indented continuation lines) a "    - " item, wrapped at 79 columns,
# Markdown's backticks taken out. The entry's date is the release's, at midnight UTC. Fails
# (status 1) when the latest release is not `version`, or when there is no release at all.

function fail(message) {
  print "changelog.awk: " message > "/dev/stderr"
  failed = 1
  exit 1
}

# Day of the week of a date, 0 for Sunday (Sakamoto's method).
function weekday(y, m, d,    t) {
  split("0 3 2 5 0 3 5 1 4 6 2 4", t, " ")
  if (m < 3) y -= 1
  return (y + int(y / 4) - int(y / 100) + int(y / 400) + t[m] + d) % 7
}

function rfc2822(date,    p, days, months) {
  split(date, p, "-")
  split("Sun Mon Tue Wed Thu Fri Sat", days, " ")
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", months, " ")
  return sprintf("%s, %02d %s %04d 00:00:00 +0000", days[weekday(p[1] + 0, p[2] + 0, p[3] + 0) + 1],
                 p[3] + 0, months[p[2] + 0], p[1] + 0)
}

# Prints `text` after `first`, wrapped at 79 columns, continuation lines indented by `indent`.
function wrapped(first, indent, text,    words, n, i, line) {
  gsub(/`/, "", text)
  n = split(text, words, " ")
  line = first
  for (i = 1; i <= n; i++) {
    if (line != first && length(line) + 1 + length(words[i]) > 79) {
      print line
      line = indent words[i]
    } else {
      line = (line == first) ? line words[i] : line " " words[i]
    }
  }
  print line
}

function flushItem() {
  if (item != "") wrapped("    - ", "      ", item)
  item = ""
}

function endRelease() {
  flushItem()
  if (inRelease) {
    print ""
    print " -- " maintainer "  " rfc2822(date)
  }
  inRelease = 0
}

/^## \[[^]]+\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][ \t]*$/ {
  endRelease()
  release = $2
  gsub(/[][]/, "", release)
  date = $4
  releases++
  if (releases == 1 && release != version) {
    fail("the latest release in the changelog is " release ", the project's version is " version)
  }
  if (releases > 1) print ""
  printf "vek (%s-%s) unstable; urgency=medium\n", release, releases == 1 ? revision : 1
  inRelease = 1
  next
}

/^## / {
  fail("a release heading must read \"## [X.Y.Z] - YYYY-MM-DD\": " $0)
}

inRelease && /^### / {
  flushItem()
  section = substr($0, 5)
  print ""
  print "  * " section ":"
  next
}

inRelease && /^- / {
  flushItem()
  item = substr($0, 3)
  next
}

inRelease && /^  +[^ ]/ && item != "" {
  line = $0
  sub(/^ +/, "", line)
  item = item " " line
  next
}

inRelease && /^[ \t]*$/ {
  flushItem()
  next
}

END {
  if (failed) exit 1
  if (releases == 0) fail("no release in the changelog")
  endRelease()
}
