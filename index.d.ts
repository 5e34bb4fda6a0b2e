// Types of the laser-preview add-on: a G-code job in, a PNG preview and a
// time estimate out.

/** A JSON header line's settings, as the `header` option takes them. */
export interface JobHeader {
  /** Rotary scale for U values. */
  rm?: number;
  /** Machine origin shift of the canvas. */
  offset?: { x: number; y: number };
  start?: { x: number; y: number };
  /** "knife" with an `action` of "start" turns the knife test mode on. */
  type?: string;
  action?: string;
  /** Canvas size, used until a `renderSize` is given. */
  size?: { w: number | boolean; h: number | boolean };
  /** The drawing area in job units; the canvas adds a margin of 5 on each side and never shrinks. */
  renderSize?: { x: number; y: number; w: number; h: number };
  /** Pixels per unit of bitmap dots. */
  density?: number;
  /** Grey level of a power S: (1000 − S / powerFactor) × 255 / 1000, so 1 maps S 0…1000 to white…black. */
  powerFactor?: number;
  /** "grayscale", another name, or "" for none. */
  bitmapMode?: string;
  /** Axis letters driven by the first two words, e.g. ["x", "y"]. */
  keys?: [string, string];
  vectorAccel?: number;
  bitmapAccel?: number;
  /** Corner angle in degrees above which a path is split for timing. */
  thresholdAngle?: number;
  uAccel?: number;
  [key: string]: unknown;
}

/**
 * A job in memory: the bytes of a Buffer, a typed array, a DataView or an
 * ArrayBuffer, read in place (do not change them until the call is over), or
 * a text, read as its UTF-8 bytes.
 */
export type JobBytes = ArrayBufferView | ArrayBuffer | string;

/** The job as a file: `input` names it. */
export interface JobFromFile {
  /** Path of the job file. */
  input: string;
  job?: null;
}

/** The job in memory: `job` holds it; `input` must not be given with it. */
export interface JobInMemory {
  /**
   * The job's bytes, read as a job file would be, line ends and all. Without
   * it, `input` names the job. Default: none.
   */
  job: JobBytes;
  input?: undefined;
}

/** The options of a call, without where the job comes from or where the picture goes. */
export interface RenderSettings {
  /** Read, but used by no step. */
  material?: string;
  /** Pixels per job unit. Default 10. */
  density?: number;
  /** Side of a line's square footprint in job units. Default 0.01. */
  strokeWidth?: number;
  /** Print the settings dump and progress lines on standard output. Default false. */
  verbose?: boolean;
  /** Only gather the drawn bounds and the line count; draw and write nothing. Default false. */
  fastDetectBounds?: boolean;
  /** White border in pixels around the cropped picture. Default 0. */
  clipMargin?: number;
  /** Pixel rule, truncated to an integer: 2 sharp, 0 coverage darkening, others coverage with overwrite. Default 2. */
  drawPointMode?: number;
  /** Use the feed-dependent grey-level rule. Default false. */
  isMaterialMode?: boolean;
  /** Edge threshold of the sharp rule in pixels. Default 0.1. */
  sharpThreshold?: number;
  /** Crop the picture to the drawn bounds. Default true. */
  clipImage?: boolean;
  /** In absolute mode, take X and Y without their sign. Default true. */
  autoAbs?: boolean;
  /**
   * A header line taken before the job's first line: an object (turned into
   * JSON) or a JSON text. It is line 0 in error lines and is not counted in
   * `totalLines`. Default: none.
   */
  header?: JobHeader | string | null;
  /** Write the PNG as 8-bit grey with a faster encoder; the same pixels. Default false. */
  fastPng?: boolean;
  /**
   * How motion lines are read: 'native' (jobs written for this system, the
   * default) or 'grbl' (standard G-code as laser firmware runs it).
   * Default: 'native'.
   */
  dialect?: 'native' | 'grbl' | null;
  /** The S that burns black in the 'grbl' reading. Default: the job's $30, else its largest burning S. */
  maxPower?: number;
  /** Feed of G0 moves in the 'grbl' reading, mm/min. Default 10000. */
  rapidFeed?: number;
  /** Mirror the picture so that the largest Y is on top. Default: false in 'native', true in 'grbl'. */
  flipY?: boolean;
  /**
   * Largest picture made, in pixels (width x height): a larger one is refused
   * like a failed allocation; 0 for no limit. 16383 x 16383 by default.
   * Default 268402689.
   */
  maxPixels?: number;
  /**
   * Render on a canvas of the drawn bounds plus the margin, which a first
   * pass over the job finds; a job that draws nothing gets no picture.
   * Default false.
   */
  fit?: boolean;
  /**
   * Longest side of the written picture (after the crop) in pixels: the
   * density is lowered to keep within it, never raised, and the result's
   * `density` is the one used. 0 for no limit. Default 0.
   */
  maxSize?: number;
  /**
   * How the 'grbl' reading times the job: 'estimate' (the acceleration model
   * of the native reading) or 'firmware' (as the machine's firmware plans and
   * steps it, with the settings of `machine`). Default: 'estimate'.
   */
  timing?: 'estimate' | 'firmware' | null;
  /**
   * The machine's settings for timing 'firmware', in the firmware's `$n`
   * terms: an object ({ '$110': 5000, '$120': 500 }) or the text
   * '$110=5000,$120=500'. Default: the firmware's.
   */
  machine?: MachineSettings | string | null;
}

/** The options of toImageSync and toImage with the job as a file. */
export interface RenderOptions extends RenderSettings, JobFromFile {
  /** Path of the PNG file to write; reported back as `savePath`. */
  output: string;
}

/** The options of toImageSync and toImage with the job in memory. */
export interface RenderOptionsInMemory extends RenderSettings, JobInMemory {
  /** Path of the PNG file to write; reported back as `savePath`. */
  output: string;
}

/** The options of toBufferSync and toBuffer: the job as a file or in memory, and no `output`. */
export type BufferOptions = (RenderSettings & JobFromFile & { output?: undefined }) |
  (RenderSettings & JobInMemory & { output?: undefined });

/** Machine settings by their `$n` numbers, e.g. { '$110': 5000 } (mm/min). */
export type MachineSettings = { [setting: string]: number | string };

/** What a call returns when `input` or `output` is missing. */
export type MissingOption = 'Error: requires an input filename' | 'Error: requires an out filename';

export interface RenderFailure {
  success: false;
  message: 'Error: input file not found' | 'Failed to save image' | 'Error: input cannot be read twice';
}

export interface Bounds {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface RenderSuccess {
  success: true;
  message: 'success';
  savePath: string;
  /** Estimated running time of the job in seconds (0 for a bounds pass). */
  totalTime: number;
  /** Non-empty lines of the job file. */
  totalLines: number;
  density: number;
  strokeWidth: number;
  /** Drawn extent in job units; left and top 1e10, right and bottom 0 when nothing burned. */
  bounds: Bounds;
  /** Picture size in pixels, after the crop. */
  imageSize: Size;
  /** Canvas size in job units, margins included. */
  canvasSize: Size;
  antialiasing: false;
  fastDetectBounds: boolean;
  /** In the 'grbl' reading only: the lines passed over as the firmware would refuse them. */
  warnings?: number;
  /** Under timing 'firmware' only: the times the machine came to rest after moving. */
  fullStops?: number;
}

export type RenderResult = MissingOption | RenderFailure | RenderSuccess;

/**
 * What toBufferSync and toBuffer give back when the options name a job: the
 * PNG file's bytes (a Buffer in Node; null when no picture was made, as on a
 * failure or with `fastDetectBounds`) and the result toImageSync gives, with
 * a `savePath` of "".
 */
export interface BufferResult {
  png: Uint8Array | null;
  result: RenderFailure | RenderSuccess;
}

/**
 * Called on the main thread with the share of the work done so far (0 to 1,
 * across both passes of a run that reads the job twice) and the lines the
 * pass under way has taken: at most about ten times a second, and once
 * with 1 when the run is over, before the promise settles.
 */
export type ProgressCallback = (fraction: number, lines: number) => void;

/** Renders the job and returns when the picture is written. Never throws for a render failure. */
export function toImageSync(options: RenderOptions | RenderOptionsInMemory): RenderResult;

/**
 * What toImage needs of an AbortSignal; the AbortSignal of Node (and of the
 * DOM) is one. `aborted` is read when the call starts, the listener is added
 * with `{ once: true }`, and taken off with removeEventListener, when there
 * is one, once the call settles. An object without `aborted` or without an
 * addEventListener function is refused with a TypeError.
 */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener?(type: 'abort', listener: () => void): void;
}

/** The second argument of toImage in its object form. */
export interface ToImageOptions {
  /**
   * Aborts the call: the run stops at its next line (or once the PNG
   * encoding in progress is done), writes nothing, leaves an earlier file as
   * it was, and the promise rejects with a DOMException named 'AbortError'
   * whose `cause` is the signal's reason. A signal that has already fired
   * rejects the call before the options are read. An abort that comes after
   * the picture is in place changes nothing.
   */
  signal?: AbortSignalLike | null;
  onProgress?: ProgressCallback | null;
}

/**
 * The same run on Node's thread pool: resolves to exactly what toImageSync
 * returns for the same options. Rejects for the caller's own errors (a
 * throwing getter, a header that is neither object nor text, an onProgress
 * that is not a function or that throws, a signal that is not an
 * AbortSignalLike) and with an AbortError when its signal aborts it. The second
 * argument is onProgress itself or `{ signal, onProgress }`.
 */
export function toImage(
  options: RenderOptions | RenderOptionsInMemory,
  control?: ProgressCallback | ToImageOptions | null,
): Promise<RenderResult>;

/**
 * The run of toImageSync with the PNG kept in memory: no file is written.
 * Throws a TypeError when `output` is given, or both `input` and `job`;
 * returns the bare text when neither is.
 */
export function toBufferSync(options: BufferOptions): BufferResult | MissingOption;

/** toBufferSync on Node's thread pool, with progress and abort as toImage has them. */
export function toBuffer(
  options: BufferOptions,
  control?: ProgressCallback | ToImageOptions | null,
): Promise<BufferResult | MissingOption>;

/** Values the add-on itself decides, for callers that explain its results. */
export interface Constants {
  /** The largest picture, in pixels, when `maxPixels` is not given: 16383 × 16383. */
  readonly defaultMaxPixels: number;
  /**
   * The plain markers a "#" header line of the native reading may carry
   * instead of a JSON object, each looked for anywhere in the line:
   * "R7 ", "BITMAP", "VECTOR", "breakPointStart", "breakPointEnd".
   */
  readonly headerMarkers: readonly string[];
}

/**
 * The add-on's constants, frozen. Not enumerable and not a named export of
 * the ES module face: read it as `require('laser-preview').constants` or from
 * the default import.
 */
export const constants: Constants;
