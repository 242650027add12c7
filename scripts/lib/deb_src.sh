# shellcheck shell=bash
# write_deb_src APT_DIR OUT: writes to OUT one deb-src stanza for every Debian archive and suite
# that the deb entries under APT_DIR (sources.list and sources.list.d/*.sources) name, with the
# components of all of them and the Signed-By of the entry that has one. An archive listed both
# in sources.list and in a .sources file (common after upgrades) gets one stanza, never two
# whose Signed-By differ, which apt would refuse with "Conflicting values set for option
# Signed-By". Writes nothing when there is no Debian deb entry.
write_deb_src() {
  local apt_dir=$1 out=$2
  {
    local f
    for f in "$apt_dir"/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # One line per URI and suite: URI<TAB>suite<TAB>signed-by<TAB>components.
      awk -v RS= '{
          types = ""; uris = ""; suites = ""; comps = ""; signed = ""; enabled = "yes"
          n = split($0, lines, "\n")
          for (i = 1; i <= n; i++) {
            line = lines[i]
            if (line ~ /^[ \t]*#/) continue
            split(line, kv, ":"); key = tolower(kv[1]); sub(/^[^:]*:[ \t]*/, "", line)
            if (key == "types") types = line
            else if (key == "uris") uris = line
            else if (key == "suites") suites = line
            else if (key == "components") comps = line
            else if (key == "signed-by") signed = line
            else if (key == "enabled") enabled = tolower(line)
          }
          if (enabled == "no" || types !~ /(^|[ \t])deb([ \t]|$)/) next
          nu = split(uris, us, /[ \t]+/); ns = split(suites, ss, /[ \t]+/)
          for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
            if (us[a] ~ /debian/ && ss[b] != "") printf "%s\t%s\t%s\t%s\n", us[a], ss[b], signed, comps
        }' "$f"
    done
    if [ -f "$apt_dir/sources.list" ]; then
      local line signed uri suite options
      while read -r line; do
        signed=""
        if [[ $line =~ ^deb[[:space:]]+\[([^]]*)\][[:space:]]+(.*)$ ]]; then
          options=${BASH_REMATCH[1]}
          line="deb ${BASH_REMATCH[2]}"
          if [[ $options =~ signed-by=([^[:space:]]+) ]]; then signed=${BASH_REMATCH[1]}; fi
        fi
        # shellcheck disable=SC2086
        set -- $line
        shift
        uri=$1 suite=$2
        shift 2
        if [[ $uri == *debian* ]]; then printf '%s\t%s\t%s\t%s\n' "$uri" "$suite" "$signed" "$*"; fi
      done < <(grep -E '^[[:space:]]*deb[[:space:]]' "$apt_dir/sources.list")
    fi
  } | awk -F'\t' '
      { u = $1; sub(/\/+$/, "", u); key = u "\t" $2
        if (!(key in seen)) { seen[key] = 1; order[++n] = key; uri[key] = $1; suite[key] = $2 }
        if (signed[key] == "" && $3 != "") signed[key] = $3
        m = split($4, cs, /[ \t]+/)
        for (i = 1; i <= m; i++) if (cs[i] != "" && !((key, cs[i]) in has)) { has[key, cs[i]] = 1; comps[key] = comps[key] (comps[key] == "" ? "" : " ") cs[i] } }
      END {
        for (i = 1; i <= n; i++) {
          k = order[i]
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uri[k], suite[k], comps[k]
          if (signed[k] != "") printf "Signed-By: %s\n", signed[k]
          printf "\n"
        }
      }' >"$out"
}
