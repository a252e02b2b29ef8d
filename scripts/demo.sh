#!/bin/sh
set -eu
"$1/tools/karvel-version"
