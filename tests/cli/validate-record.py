#!/usr/bin/env python3
"""Validates JSON lines against the record's JSON Schema (draft 2020-12).

usage: validate-record.py SCHEMA FILE...
Each line of each FILE must be one JSON object that the schema accepts. Prints every line that
is not, with why, and exits 1 if there is one; 0 if all are valid.
"""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    lines = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                lines += 1
                try:
                    value = json.loads(line)
                except ValueError as e:
                    print(f"{path}:{number}: not JSON: {e}")
                    bad += 1
                    continue
                errors = sorted(validator.iter_errors(value), key=lambda e: list(e.path))
                if errors:
                    bad += 1
                    best = jsonschema.exceptions.best_match(errors)
                    print(f"{path}:{number}: {best.message} at {list(best.absolute_path)}: {line.strip()}")
    if lines == 0:
        print("no lines to validate")
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
