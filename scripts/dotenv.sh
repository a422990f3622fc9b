# Sourced by the scripts that read settings as the service does: the environment first, then
# the .env file.

# The value of NAME in a .env file (last line wins), with quotes or a trailing comment removed.
dotenv_value() {
  local name="$1" file="$2" line value=""
  while IFS= read -r line || [[ -n "$line" ]]; do
    line="${line%$'\r'}"
    [[ "$line" =~ ^[[:space:]]*(export[[:space:]]+)?${name}[[:space:]]*[=:][[:space:]]*(.*)$ ]] || continue
    value="${BASH_REMATCH[2]}"
    if [[ "$value" =~ ^\"(.*)\"[[:space:]]*(#.*)?$ || "$value" =~ ^\'(.*)\'[[:space:]]*(#.*)?$ ]]; then
      value="${BASH_REMATCH[1]}"
    else
      value="$(sed -E 's/[[:space:]]+#.*$//; s/[[:space:]]+$//' <<<"$value")"
    fi
  done <"$file"
  printf '%s' "$value"
}

# NAME as the service would see it: set in the environment (even empty), else from FILE.
setting() {
  local name="$1" file="$2"
  if [[ -n "${!name+set}" ]]; then
    printf '%s' "${!name}"
  elif [[ -f "$file" ]]; then
    dotenv_value "$name" "$file"
  fi
}
