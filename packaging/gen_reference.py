#!/usr/bin/env python3
"""One source for the command-line and settings reference: packaging/reference.json.

  gen_reference.py man OUT VERSION     writes the manual page nordvella(1)
  gen_reference.py readme README.md    fails (exit 1) when the README's generated tables differ from the source
  gen_reference.py readme README.md --write   rewrites those tables
"""
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent


def load():
    return json.loads((HERE / "reference.json").read_text(encoding="utf-8"))


def env_name(field):
    return "NORDVELLA_" + field.upper()


# --- README tables -------------------------------------------------------------------------------------------------

def md_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def readme_tables(ref):
    return {
        "options": md_table(["Option", "Effect"], ref["options"]),
        "settings": md_table(["Field", "Default", "Environment variable", "Meaning"],
                             [[f"`{f}`", f"`{d}`", f"`{env_name(f)}`", m] for f, d, m in ref["settings"]]),
        "environment": md_table(["Variable", "Meaning"], [[f"`{v}`", m] for v, m in ref["environment"]]),
        "files": md_table(["Path", "What"], ref["files"]),
        "exit-status": md_table(["Status", "When"], ref["exit_status"]),
    }


def block_re(name):
    return re.compile(r"(<!-- reference:%s -->\n)(.*?)(\n?<!-- /reference:%s -->)" % (name, name), re.S)


def readme(path, write):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    wrong = []
    for name, table in readme_tables(load()).items():
        pattern = block_re(name)
        m = pattern.search(text)
        if not m:
            wrong.append(f"{name}: no <!-- reference:{name} --> block")
            continue
        if m.group(2) != table:
            wrong.append(f"{name}: differs from packaging/reference.json")
            text = pattern.sub(lambda mm: mm.group(1) + table + "\n" + mm.group(3).lstrip("\n"), text)
    if write:
        pathlib.Path(path).write_text(text, encoding="utf-8")
        return 0
    for w in wrong:
        print(f"{path}: {w} (run: python3 packaging/gen_reference.py readme {path} --write)", file=sys.stderr)
    return 1 if wrong else 0


# --- manual page ---------------------------------------------------------------------------------------------------

def roff(text):
    """Markdown-ish text to roff: `code` in bold, backslashes and hyphens escaped."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def tagged(rows):
    out = []
    for tag, body in rows:
        out += [".TP", roff(tag), roff(body)]
    return out


def man(out, version):
    ref = load()
    settings = [(f"`{f}` (default `{d}`)", m) for f, d, m in ref["settings"]]
    lines = [
        f'.TH NORDVELLA 1 "" "nordvella {version}" "User Commands"',
        ".SH NAME",
        "nordvella \\- work\\-time recorder with screenshots while seated",
        ".SH SYNOPSIS",
        ".B nordvella",
        "[\\fIOPTION\\fR...]",
        ".SH DESCRIPTION",
        "Nordvella records working time. The user marks themselves seated (着席) or away (退席) on a small "
        "always\\-on\\-top bar, the tray icon or the console. While seated and inside working hours it photographs "
        "every monitor at jittered intervals, keeps sessions and screenshot records in a local SQLite database and "
        "delivers them to the cloud service or, through \\fBrclone\\fR(1), to a shared folder.",
        ".PP",
        "Only the presence of each option matters. When several one\\-shot options are given, the first of the "
        "list below wins. Without options the floating bar starts (else the tray icon, else the console).",
        ".SH OPTIONS",
        *tagged(ref["options"]),
        ".SH CONFIGURATION",
        roff(ref["configuration"]),
        *tagged(settings),
        ".SH ENVIRONMENT",
        *tagged(ref["environment"]),
        ".SH FILES",
        "Relative paths are taken from the working folder; the installed program uses \\fI~/Nordvella\\fR.",
        *tagged(ref["system_files"] + ref["files"]),
        ".SH EXIT STATUS",
        *tagged(ref["exit_status"]),
        ".SH SEE ALSO",
        "\\fBrclone\\fR(1)",
    ]
    pathlib.Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "man":
        return man(argv[2], argv[3])
    if len(argv) in (3, 4) and argv[1] == "readme":
        return readme(argv[2], len(argv) == 4 and argv[3] == "--write")
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
