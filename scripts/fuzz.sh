#!/usr/bin/env bash
# Builds the workbook readers' libFuzzer targets with clang and runs each for a bounded time on a small
# seed corpus made at run time (python3-xlwt for .xls, the workbook test fixtures for .xlsx).
# Usage: bash scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
TESMURA_WITH_FUZZ=1 bash scripts/install-deps.sh
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DTESMURA_FUZZ=ON -DTESMURA_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" --target xls_fuzzer xlsx_fuzzer
corpus=$(mktemp -d)
# The .xlsx target's saves go to a memory-backed folder of this run, removed with the corpus even when a
# finding ends the target in the middle of a save.
scratch=$(mktemp -d /dev/shm/tesmura-fuzz.XXXXXX)
trap 'rm -rf "$corpus" "$scratch"' EXIT
export TESMURA_FUZZ_SCRATCH=$scratch
mkdir -p "$corpus/xls" "$corpus/xlsx"
/usr/bin/python3 - "$corpus/xls" <<'PY'
# -*- coding: utf-8 -*-
import sys, datetime, xlwt
out = sys.argv[1]
wb = xlwt.Workbook(encoding='utf-8')
ws = wb.add_sheet(u'ข้อมูล')
st = xlwt.easyxf('font: bold on; pattern: pattern solid, fore_colour yellow; borders: left thin', num_format_str='0.00')
for r in range(30):
    ws.write(r, 0, 1100400000000 + r)
    ws.write(r, 1, u'ชื่อ %d' % r, st)
    ws.write(r, 2, datetime.date(2021, 6, 7), xlwt.easyxf(num_format_str='d/m/yyyy'))
    ws.write(r, 3, r % 2 == 0)
ws.write_merge(31, 32, 0, 3, 'merged')
ws.col(0).width = 5000
ws.set_panes_frozen(True)
ws.set_horz_split_pos(1)
wb.add_sheet('Two').write(0, 0, 'x' * 9000)
wb.save(out + '/seed1.xls')
wb = xlwt.Workbook()
wb.add_sheet('S').write(0, 0, 1.5)
wb.save(out + '/seed2.xls')
PY
/usr/bin/python3 tests/platform/workbook/fixtures/make_fixtures.py "$corpus/xlsx" >/dev/null
# The zip bomb takes seconds per run under the fuzzer's instrumentation, and the many-sheet files exceed
# the length limit: their caps are covered by the tests.
rm -f "$corpus/xlsx/bomb.xlsx" "$corpus/xlsx/sharedpart.xlsx" "$corpus/xlsx/lastrows.xlsx"
# Worksheets for the reading in pieces ('P' and the part; most rows cut out to keep each run quick).
/usr/bin/python3 - "$corpus/xlsx" <<'PY'
import os, sys, zipfile
out = sys.argv[1]
for name in ("handmade.xlsx", "pieces.xlsx", "pieces-comment.xlsx"):
    sheet = zipfile.ZipFile(os.path.join(out, name)).read("xl/worksheets/sheet1.xml")
    if len(sheet) > 8000:
        sheet = sheet[:sheet.rindex(b"</row>", 0, 6000) + 6] + sheet[sheet.index(b"</sheetData>"):]
    with open(os.path.join(out, "pieces-" + name + ".seed"), "wb") as f:
        f.write(b"P" + sheet)
PY
# The packages those came from hold 200 KB sheets, slow to parse under the instrumentation; the tests read them.
rm -f "$corpus"/xlsx/pieces*.xlsx
# A fixed seed keeps runs repeatable; findings (crash-*, slow-unit-*...) go to the build folder.
options=(-seed=1 -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/")
summary=()
for target in xls xlsx; do
    "$dir/platform/workbook/${target}_fuzzer" "${options[@]}" "$corpus/$target" 2>&1 | tee "$dir/$target-fuzz.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$target-fuzz.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/$target-fuzz.log")
    summary+=("${target}_fuzzer: ${rate:-?} executions per second (${runs:-?} inputs in ${seconds} s)")
done
printf '%s\n' "${summary[@]}"
