'use strict';
// One footprint laid at a known point, end to end: with `density` 4 and a
// stroke of 0.75 units the footprint is 3 pixels wide and centred at
// (4.25, 4.0) in the pixel plane, so it spans x 2.75..5.75 and y 2.5..5.5,
// columns 3 to 6 and rows 3 to 6 of an 80 x 80 picture. The machine point is
// reached by a relative move from the origin: -3.9375 + margin 5 = 1.0625.

const { header, writeJob, whiteImage, setGray } = require('./common');

const SIZE = 80;
const FOOTPRINT_OPTIONS = { density: 4, strokeWidth: 0.75, clipImage: false };

function lineFootprintJob(dir) {
  return writeJob(dir, 'footprint-line.gcode', [
    header({ renderSize: { x: 0, y: 0, w: 10, h: 10 }, powerFactor: 1 }),
    'G0 X-3.9375 Y-4',
    'G1 S1000 F600', // a segment of length 0: one footprint at the point, gray 0
  ]);
}

// A dot of side 1 / 2 units (2 pixels) at the same point; `extra` goes into
// the header object (e.g. a bitmapMode).
function dotFootprintJob(dir, name, extra = {}) {
  return writeJob(dir, name, [
    header({ renderSize: { x: 0, y: 0, w: 10, h: 10 }, powerFactor: 1, density: 2, ...extra }),
    'G0 X-3.9375 Y-4',
    'G25 S1000',
  ]);
}

// Expected picture from a map of "column,row" -> level.
function picture(levels) {
  const img = whiteImage(SIZE, SIZE);
  for (const [key, level] of Object.entries(levels)) {
    const [x, y] = key.split(',').map(Number);
    setGray(img, x, y, level);
  }
  return img;
}

function block(cols, rows, level) {
  const out = {};
  for (const x of cols) for (const y of rows) out[`${x},${y}`] = level;
  return out;
}

// The line footprint under the coverage rule that overwrites majority pixels:
// column 3 is cut to a quarter and darkened, columns 4 to 6 are overwritten.
const LINE_COVERAGE_OVERWRITE = picture({
  ...block([4, 5, 6], [3, 4, 5, 6], 0),
  '3,3': 223, '3,4': 191, '3,5': 191, '3,6': 223,
});

// The same under the darkening-only rule; interior pixels count as fully
// covered.
const LINE_COVERAGE_DARKEN = picture({
  '3,3': 223, '4,3': 127, '5,3': 127, '6,3': 159,
  '3,4': 191, '4,4': 0, '5,4': 0, '6,4': 63,
  '3,5': 191, '4,5': 0, '5,5': 0, '6,5': 63,
  '3,6': 223, '4,6': 127, '5,6': 127, '6,6': 159,
});

// Sharp rule: threshold 0.25 keeps every pixel (|3 - 2.75| ties it), 0.3
// drops column 3, 0.6 drops column 3 and row 3 too.
const LINE_SHARP_ALL = picture(block([3, 4, 5, 6], [3, 4, 5, 6], 0));
const LINE_SHARP_NO_COL3 = picture(block([4, 5, 6], [3, 4, 5, 6], 0));
const LINE_SHARP_NO_COL3_ROW3 = picture(block([4, 5, 6], [4, 5, 6], 0));

// The dot spans x 3.25..5.25 and y 3..5: columns 4 to 6, rows 3 to 5.
const DOT_SHARP = picture(block([4, 5, 6], [4, 5], 0));
const DOT_COVERAGE_OVERWRITE = picture({
  '4,4': 0, '5,4': 0, '6,4': 191,
  '4,5': 0, '5,5': 0, '6,5': 191,
});

module.exports = {
  SIZE, FOOTPRINT_OPTIONS, lineFootprintJob, dotFootprintJob,
  LINE_COVERAGE_OVERWRITE, LINE_COVERAGE_DARKEN, LINE_SHARP_ALL, LINE_SHARP_NO_COL3, LINE_SHARP_NO_COL3_ROW3,
  DOT_SHARP, DOT_COVERAGE_OVERWRITE,
};
