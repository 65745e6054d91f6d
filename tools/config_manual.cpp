// Writes the manual page velmora2.conf(5) from the table of configuration keys, so that every
// key the programs accept is documented in the page the install ships.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/Configuration.h"

namespace {

// Text for roff: dashes and backslashes escaped, `code` in bold.
std::string Roff(std::string_view text) {
  // Quotes and a leading dot pass through unchanged, so callers place the result where roff does
  // not read those as syntax.
  std::string out;
  bool bold = false;
  for (char c : text) {
    // A backslash opens a roff escape, so a literal one is written as \e, which prints the escape
    // character itself.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare dash may be typeset as a hyphen; \- keeps option names and paths as they are typed.
      out += "\\-";
    } else if (c == '`') {
      // Backticks work as a toggle: `a-b` c comes out as \fBa\-b\fR c.
      out += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else {
      out += c;
    }
  }
  // An unpaired backtick would otherwise leave bold switched on for whatever the page prints next.
  if (bold) out += "\\fR";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << ".TH VELMORA2.CONF 5 \"2026\" \"Velmora 2 " << platform::VersionText("").substr(1)
      << "\" \"Velmora 2\"\n"
      << ".SH NAME\nvelmora2.conf \\- settings of the Velmora 2 programs\n"
      << ".SH SYNOPSIS\n.I " << Roff(platform::SystemConfigPath()) << "\n"
      << ".SH DESCRIPTION\n"
      << "The settings of the recorder\n.BR Velcap2 (8),\nthe starter\n.BR Velboot (8)\n"
      << "and the viewer\n.BR Velmora2 (1)\ninstalled on this machine. The installed programs "
         "(in\n.IR <prefix>/lib/velmora2 )\nread this file when it exists; a program run from "
         "anywhere else (a build tree, a copy) reads it only when given\n.BR \\-\\-config .\n"
         "Command-line options replace the file's settings.\n"
      << ".PP\nEach line is\n.IB key \" = \" value\\fR;\nblanks around the key and the value "
         "are ignored, and blanks inside the value are kept. A line whose first non-blank "
         "character is\n.B #\nis a comment, and so is the rest of a line from a\n.B #\n"
         "that follows a blank. A line that is not\n.IB key \" = \" value\\fR,\nan unknown "
         "key, a key without a value, or a key given twice that may be given only once, is "
         "told on standard error as\n.IB FILE : LINE :\nwith what is wrong, and the program "
         "exits with status 2 without doing anything else. A relative path is taken from the "
         "file's own directory.\n"
      << ".SS Loggers\n"
         "A station that logs several sources (the on-air programme, an off-air receiver, a "
         "web stream) gives each further logger a section: a line\n.BI [logger \" N \"]\\fR,\n"
         "N from 1 to " << platform::kMaxLoggers << ", followed by the keys of that logger up to "
         "the next section. Only the keys marked\n.I per logger\nmay stand in a section. Keys "
         "above the first section apply to the whole file and, for the per-logger keys, to "
         "logger 1, so a file without sections records logger 1 as it always did. Logger 1 may "
         "also have a\n.B [logger 1]\nsection, but a key may not stand both there and above "
         "the sections. A logger number outside 1 to " << platform::kMaxLoggers << ", a section "
         "given twice, or a whole-file key inside a section, is told as\n.IB FILE : LINE :\n"
         "and the program exits with status 2.\n"
      << ".SH KEYS\n";
  for (const platform::ConfigKey& key : platform::KnownConfigKeys()) {
    out << ".TP\n.BI \"" << Roff(key.name) << " = \" " << Roff(key.value) << "\n"
        << Roff(key.description) << (key.repeatable ? " May be given on several lines." : "")
        << (key.perLogger ? " Per logger." : "") << "\n";
  }
  out << ".SH EXAMPLE\n.RS\n.nf\n"
      << "# the station's archive and its USB card, shared with other recorders\n"
      << "archive = /var/lib/velmora2\n"
      << "device = dsnoop:CARD=USB,DEV=0\n"
      << "\n# an off-air receiver on the same card's second input\n"
      << "[logger 2]\n"
      << "name = Off air\n"
      << "device = dsnoop:CARD=USB,DEV=1\n"
      << ".fi\n.RE\n"
      << ".SH FILES\n.TP\n.I " << Roff(platform::SystemConfigPath())
      << "\nA conffile of the package: an upgrade keeps the station's changes.\n"
      << ".SH SEE ALSO\n.BR Velcap2 (8),\n.BR Velboot (8),\n.BR Velmora2 (1).\n";
  return out ? 0 : 1;
}
