//! kestrix from Rust through the C API: the examples' generated scene
//! (examples/cpp/scene.h) through one tracker class, its rows printed in the
//! C and C++ examples' format. No crates, one file:
//!
//!     rustc -O examples/rust/track_scene.rs -o track_scene_rs \
//!         -L PREFIX/lib -C link-args=-Wl,-rpath,PREFIX/lib
//!     ./track_scene_rs BYTETRACK

use std::ffi::{c_char, c_double, CStr, CString};
use std::process::ExitCode;

#[repr(C)]
struct KxParam {
    name: *const c_char,
    value: c_double,
}

#[repr(C)]
struct KxFrame {
    count: usize,
    boxes: *const f32,
    scores: *const f32,
    class_ids: *const i64,
    embeddings: *const f32,
    embedding_count: usize,
    embedding_dim: usize,
    camera_motion: *const f32,
}

#[repr(C)]
struct KxRow {
    track_id: i64,
    bbox: [f32; 4],
    score: f32,
    class_id: i64,
    det_index: i64,
}

enum KxTracker {}

#[link(name = "kestrix")]
extern "C" {
    fn kx_create(name: *const c_char, params: *const KxParam, count: usize,
                 out: *mut *mut KxTracker) -> i32;
    fn kx_destroy(tracker: *mut KxTracker);
    fn kx_step(tracker: *mut KxTracker, frame: *const KxFrame) -> i32;
    fn kx_rows(tracker: *const KxTracker, count: *mut usize) -> *const KxRow;
    fn kx_save(tracker: *mut KxTracker, data: *mut *const u8, size: *mut usize) -> i32;
    fn kx_restore(state: *const u8, size: usize, out: *mut *mut KxTracker) -> i32;
    fn kx_last_error() -> *const c_char;
}

/// An owned handle; every failure becomes the library's message.
struct Tracker(*mut KxTracker);

fn check(status: i32) -> Result<(), String> {
    if status == 0 {
        return Ok(());
    }
    let message = unsafe { CStr::from_ptr(kx_last_error()) };
    Err(format!("{} (status {})", message.to_string_lossy(), status))
}

impl Tracker {
    fn create(name: &str) -> Result<Tracker, String> {
        let name = CString::new(name).map_err(|e| e.to_string())?;
        let mut out = std::ptr::null_mut();
        check(unsafe { kx_create(name.as_ptr(), std::ptr::null(), 0, &mut out) })?;
        Ok(Tracker(out))
    }

    /// A new tracker from this one's saved state.
    fn copy(&mut self) -> Result<Tracker, String> {
        let (mut data, mut size) = (std::ptr::null(), 0usize);
        check(unsafe { kx_save(self.0, &mut data, &mut size) })?;
        let mut out = std::ptr::null_mut();
        check(unsafe { kx_restore(data, size, &mut out) })?;
        Ok(Tracker(out))
    }

    fn step(&mut self, frame: &KxFrame) -> Result<&[KxRow], String> {
        check(unsafe { kx_step(self.0, frame) })?;
        let mut count = 0usize;
        let rows = unsafe { kx_rows(self.0, &mut count) };
        Ok(if count == 0 { &[] } else { unsafe { std::slice::from_raw_parts(rows, count) } })
    }
}

impl Drop for Tracker {
    fn drop(&mut self) {
        unsafe { kx_destroy(self.0) }
    }
}

const OBJECTS: usize = 12;
const FRAMES: usize = 60;
const DIM: usize = 8;
const CAMERA_MOTION: [f32; 6] = [1.0, 0.0, 0.5, 0.0, 1.0, -0.25];

#[derive(Default)]
struct Frame {
    boxes: Vec<f32>,
    scores: Vec<f32>,
    class_ids: Vec<i64>,
    embeddings: Vec<f32>,
}

fn draw(state: &mut u64) -> u64 {
    *state = state.wrapping_mul(6364136223846793005).wrapping_add(1442695040888963407);
    *state >> 33
}

/// Frame `f` of the scene, as scene.h draws it.
fn make_frame(state: &mut u64, f: usize) -> Frame {
    let mut out = Frame::default();
    for i in 0..OBJECTS {
        let missed = draw(state) % 10;
        let (jx, jy) = (draw(state) % 5, draw(state) % 5);
        let score = draw(state) % 1024;
        let embedding: Vec<f32> = (0..DIM)
            .map(|k| {
                (((i * 7 + k * 3) % 11) as f32 - 5.0) / 8.0
                    + ((draw(state) % 3) as f32 - 1.0) / 64.0
            })
            .collect();
        if missed == 0 {
            continue;
        }
        out.boxes.extend([
            (40 * i + 3 * f) as f32 + jx as f32 * 0.25,
            (20 * (i % 4) + 2 * f) as f32 + jy as f32 * 0.25,
            (30 + (i % 3) * 4) as f32,
            (60 + (i % 2) * 8) as f32,
        ]);
        out.scores.push(score as f32 / 1024.0);
        out.class_ids.push((i % 3) as i64);
        out.embeddings.extend(embedding);
    }
    out
}

fn run(name: &str) -> Result<(), String> {
    let motion = matches!(name, "BOTSORT" | "DEEPOCSORT" | "TRACKTRACK");
    let embeddings = motion || name == "DEEPSORT";
    let mut tracker = Tracker::create(name)?;
    let mut state = 1u64;
    for f in 0..FRAMES {
        if f == FRAMES / 2 {
            tracker = tracker.copy()?;
        }
        let frame = make_frame(&mut state, f);
        let n = frame.scores.len();
        let input = KxFrame {
            count: n,
            boxes: frame.boxes.as_ptr(),
            scores: frame.scores.as_ptr(),
            class_ids: frame.class_ids.as_ptr(),
            embeddings: if embeddings { frame.embeddings.as_ptr() } else { std::ptr::null() },
            embedding_count: n,
            embedding_dim: DIM,
            camera_motion: if motion { CAMERA_MOTION.as_ptr() } else { std::ptr::null() },
        };
        for r in tracker.step(&input)? {
            println!(
                "{} {} {:08x} {:08x} {:08x} {:08x} {:08x} {} {}",
                f, r.track_id, r.bbox[0].to_bits(), r.bbox[1].to_bits(), r.bbox[2].to_bits(),
                r.bbox[3].to_bits(), r.score.to_bits(), r.class_id, r.det_index
            );
        }
    }
    Ok(())
}

fn main() -> ExitCode {
    let args: Vec<String> = std::env::args().collect();
    if args.len() != 2 {
        eprintln!("usage: {} CLASS", args[0]);
        return ExitCode::from(2);
    }
    match run(&args[1]) {
        Ok(()) => ExitCode::SUCCESS,
        Err(message) => {
            eprintln!("kestrix: {message}");
            ExitCode::FAILURE
        }
    }
}
