# The fuzz targets over their committed seeds, each seed once.
source "$(dirname "$0")/../lib.sh"
out=$ZQ_BUILD/fuzz
report=$ZQ_RESULTS/fuzz-corpus.xml
mkdir -p "$ZQ_RESULTS"

if ! bash "$ZQ_ROOT/scripts/fuzz.sh" build >"$ZQ_BUILD/fuzz-build.log" 2>&1; then
  tail -30 "$ZQ_BUILD/fuzz-build.log"
  exit 1
fi

escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' | tr -cd '\11\12\15\40-\176'; }

mkdir -p "$out/findings"
cases="" failures=0 total=0
for t in config_writer id_reader bridge_message pairing_answer; do
  total=$((total + 1))
  seeds=$(ls "$ZQ_ROOT/tests/fuzz/corpus/$t" | wc -l)
  name="$t ($seeds seeds)"
  if "$out/$t" -runs=0 -artifact_prefix="$out/findings/$t-" "$ZQ_ROOT/tests/fuzz/corpus/$t" \
       >"$out/$t.corpus.log" 2>&1; then
    cases+="  <testcase classname=\"fuzz-corpus\" name=\"$name\"/>"$'\n'
  else
    failures=$((failures + 1))
    detail=$(tail -40 "$out/$t.corpus.log" | escape)
    cases+="  <testcase classname=\"fuzz-corpus\" name=\"$name\">"
    cases+="<failure message=\"a seed broke a property or crashed\">$detail</failure></testcase>"$'\n'
    echo "fuzz corpus $t failed, see $out/$t.corpus.log"
  fi
done
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo "<testsuite name=\"fuzz-corpus\" tests=\"$total\" failures=\"$failures\" errors=\"0\" skipped=\"0\">"
  printf '%s' "$cases"
  echo '</testsuite>'
} >"$report"
[ "$failures" -eq 0 ]
