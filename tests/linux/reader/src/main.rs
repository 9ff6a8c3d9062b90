// RustDesk2.toml as RustDesk reads it: the fields and deserializers of
// hbb_common's Config2 (src/config.rs) and its loader's toml::from_str.
//
//   rustdesk-reader read FILE    prints every value RustDesk keeps, one a line,
//                                sorted; exits 2 when RustDesk would refuse the file
//   rustdesk-reader pretty FILE  prints the file as RustDesk stores it after loading it
use std::collections::HashMap;
use std::process::exit;

use serde_derive::{Deserialize, Serialize};

// A value of the wrong type reads as the type's default, as RustDesk's
// deserializers do; a malformed file is still an error.
fn lenient<'de, D, T>(deserializer: D) -> Result<T, D::Error>
where
    D: serde::Deserializer<'de>,
    T: serde::Deserialize<'de> + Default,
{
    Ok(T::deserialize(deserializer).unwrap_or_default())
}

#[derive(Debug, Default, Serialize, Deserialize)]
struct Socks5Server {
    #[serde(default, deserialize_with = "lenient")]
    proxy: String,
    #[serde(default, deserialize_with = "lenient")]
    username: String,
    #[serde(default, deserialize_with = "lenient")]
    password: String,
}

// Field order matters for storing: TOML wants plain values before tables.
#[derive(Debug, Default, Serialize, Deserialize)]
struct Config2 {
    #[serde(default, deserialize_with = "lenient")]
    rendezvous_server: String,
    #[serde(default, deserialize_with = "lenient")]
    nat_type: i32,
    #[serde(default, deserialize_with = "lenient")]
    serial: i32,
    #[serde(default, deserialize_with = "lenient")]
    unlock_pin: String,
    #[serde(default, deserialize_with = "lenient")]
    trusted_devices: String,
    #[serde(default)]
    socks: Option<Socks5Server>,
    #[serde(default, deserialize_with = "lenient")]
    options: HashMap<String, String>,
}

fn values(config: &Config2) -> Vec<String> {
    let mut lines = vec![
        format!("rendezvous_server = {:?}", config.rendezvous_server),
        format!("nat_type = {}", config.nat_type),
        format!("serial = {}", config.serial),
        format!("unlock_pin = {:?}", config.unlock_pin),
        format!("trusted_devices = {:?}", config.trusted_devices),
    ];
    match &config.socks {
        None => lines.push("socks = none".to_owned()),
        Some(s) => {
            lines.push(format!("socks.proxy = {:?}", s.proxy));
            lines.push(format!("socks.username = {:?}", s.username));
            lines.push(format!("socks.password = {:?}", s.password));
        }
    }
    for (key, value) in &config.options {
        lines.push(format!("options.{:?} = {:?}", key, value));
    }
    lines.sort();
    lines
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() != 3 {
        eprintln!("usage: rustdesk-reader read|pretty FILE");
        exit(64);
    }
    // As the loader reads it: the whole file as UTF-8 text.
    let text = match std::fs::read_to_string(&args[2]) {
        Ok(text) => text,
        Err(err) => {
            eprintln!("refused: {}", err);
            exit(2);
        }
    };
    let config: Config2 = match toml::from_str(&text) {
        Ok(config) => config,
        Err(err) => {
            eprintln!("refused: {}", err);
            exit(2);
        }
    };
    match args[1].as_str() {
        "read" => {
            for line in values(&config) {
                println!("{}", line);
            }
        }
        "pretty" => match toml::to_string_pretty(&config) {
            Ok(text) => print!("{}", text),
            Err(err) => {
                eprintln!("cannot store: {}", err);
                exit(1);
            }
        },
        _ => {
            eprintln!("usage: rustdesk-reader read|pretty FILE");
            exit(64);
        }
    }
}
