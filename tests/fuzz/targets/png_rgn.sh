# The window shape decoder: the shape image is downloaded from the publisher's server.
# Seeds: the demo's shape and small 1-bit images of both kinds made with ImageMagick.
FUZZ_SOURCES=(tests/fuzz/png_rgn_fuzz.cc launcher_web/png_rgn.cc)
FUZZ_LIBS=(-lpng -lz)
FUZZ_SECONDS_OF_TARGET=${FUZZ_EACH_SECONDS:-20}

fuzz_seed() {  # $1: corpus folder
  cp tools/server/bg_launcher.png "$1/demo-shape.png"
  if command -v convert >/dev/null; then
    convert -size 13x5 xc:black -fill white -draw "rectangle 2,1 9,3" -depth 1 \
      -define png:bit-depth=1 -define png:color-type=0 "PNG:$1/grey.png" || true
    convert -size 13x5 xc:white -fill black -draw "rectangle 2,1 9,3" -depth 1 \
      -define png:bit-depth=1 -define png:color-type=3 "PNG:$1/palette.png" || true
  fi
}
