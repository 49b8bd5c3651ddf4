#!/usr/bin/env bash
# Runs the node binary on one case file and compares stdout, stderr and the exit status.
#
#   run_case.sh BINARY CASE_FILE FIXTURES_DIR
#
# Case lines (everything after "key:" and one space is the value, so "arg:" alone is an empty
# argument and "arg:  x" is " x"):
#   # ...            comment; the first one says what the case shows
#   arg: VALUE       one argument, in order
#   as: NAME         run a copy of the binary named NAME (the program path ends in NAME)
#   env: NAME=VALUE  set in the environment (LOOM_MODE is unset unless a case sets it)
#   stdout: closed   run with standard output a pipe whose reader has already gone
#   out: TEXT        expected stdout line; out-file: NAME appends a fixture file; both in order
#   err: TEXT        expected stderr line, exactly; err-match: ERE matches one whole line
#   exit: N          expected exit status, or SIGPIPE for death by the broken-pipe signal
set -uo pipefail
bin=$1 case_file=$2 fixtures=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/want_out"
args=() envs=() err_kinds=() err_texts=()
program=$bin want_exit=0 closed_stdout=0

value() { local v=${1#*:}; printf '%s' "${v# }"; }
while IFS= read -r line || [[ -n $line ]]; do
  case $line in
    '#'* | '') ;;
    arg:*) args+=("$(value "$line")") ;;
    as:*) program="$work/$(value "$line")"; cp "$bin" "$program" ;;
    env:*) envs+=("$(value "$line")") ;;
    stdout:*) [[ $(value "$line") == closed ]] && closed_stdout=1 ;;
    out-file:*) cat "$fixtures/$(value "$line")" >>"$work/want_out" ;;
    out:*) printf '%s\n' "$(value "$line")" >>"$work/want_out" ;;
    err-match:*) err_kinds+=(match); err_texts+=("$(value "$line")") ;;
    err:*) err_kinds+=(exact); err_texts+=("$(value "$line")") ;;
    exit:*) want_exit=$(value "$line") ;;
    *) echo "$case_file: unknown line: $line" >&2; exit 2 ;;
  esac
done <"$case_file"

run=(env -u LOOM_MODE "${envs[@]}" "$program" "${args[@]}")
if ((closed_stdout)); then
  # The reading end is closed before the child starts, so its first write must raise SIGPIPE.
  got_exit=$(python3 -c '
import os, signal, subprocess, sys
r, w = os.pipe()
os.close(r)
with open(sys.argv[1], "w") as err:
    code = subprocess.run(sys.argv[2:], stdout=w, stderr=err).returncode
print("SIGPIPE" if code == -signal.SIGPIPE else code)
' "$work/err" "${run[@]}")
  : >"$work/out"
else
  "${run[@]}" >"$work/out" 2>"$work/err"
  got_exit=$?
fi

fail=0
if ! cmp -s "$work/want_out" "$work/out"; then
  echo "stdout differs (want, got):"
  diff <(cat -A "$work/want_out") <(cat -A "$work/out")
  fail=1
fi
mapfile -t err_lines <"$work/err"
if [[ -s $work/err && -n $(tail -c1 "$work/err") ]]; then
  echo "stderr does not end with a newline"
  fail=1
fi
if ((${#err_lines[@]} != ${#err_kinds[@]})); then
  echo "stderr has ${#err_lines[@]} lines, want ${#err_kinds[@]}:"
  cat -A "$work/err"
  fail=1
else
  for i in "${!err_kinds[@]}"; do
    if [[ ${err_kinds[i]} == exact && ${err_lines[i]} != "${err_texts[i]}" ]] ||
       [[ ${err_kinds[i]} == match && ! ${err_lines[i]} =~ ^${err_texts[i]}$ ]]; then
      echo "stderr line $((i + 1)): got [${err_lines[i]}], want ${err_kinds[i]} [${err_texts[i]}]"
      fail=1
    fi
  done
fi
if [[ $got_exit != "$want_exit" ]]; then
  echo "exit status $got_exit, want $want_exit"
  fail=1
fi
exit $fail
