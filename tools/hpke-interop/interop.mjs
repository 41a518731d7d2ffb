// The independent HPKE side of the interoperability tests (tests/hpke/interop_test.cpp).
// Reads a JSON array of jobs on stdin and writes a JSON array of results, one per job, all
// byte strings in hex:
//   {"op":"derive", kem, kdf, aead, ikm}                     -> {pk, sk}
//   {"op":"seal", kem, kdf, aead, pk, info, aad, pt, psk?, psk_id?} -> {enc, ct}
//   {"op":"open", kem, kdf, aead, sk, enc, ct, info, aad, psk?, psk_id?} -> {pt} or {error}
import * as HPKE from 'hpke'
import * as noble from '@panva/hpke-noble'

const kems = {
  0x0020: noble.KEM_DHKEM_X25519_HKDF_SHA256,
  0x0041: noble.KEM_ML_KEM_768,
  0x647a: noble.KEM_MLKEM768_X25519,
}
const kdfs = { 0x0001: noble.KDF_HKDF_SHA256 }
const aeads = {
  0x0001: noble.AEAD_AES_128_GCM,
  0x0002: noble.AEAD_AES_256_GCM,
  0x0003: noble.AEAD_ChaCha20Poly1305,
}

const hex = (bytes) => Buffer.from(bytes).toString('hex')
const bin = (text) => new Uint8Array(Buffer.from(text ?? '', 'hex'))

function suiteOf(job) {
  const parts = [kems[job.kem], kdfs[job.kdf], aeads[job.aead]]
  if (parts.some((p) => p === undefined)) throw new Error(`unsupported suite ${job.kem}/${job.kdf}/${job.aead}`)
  return new HPKE.CipherSuite(...parts)
}

function pskOptions(job) {
  return job.psk ? { psk: bin(job.psk), pskId: bin(job.psk_id) } : {}
}

async function run(job) {
  const suite = suiteOf(job)
  switch (job.op) {
    case 'derive': {
      const pair = await suite.DeriveKeyPair(bin(job.ikm), true)
      return {
        pk: hex(await suite.SerializePublicKey(pair.publicKey)),
        sk: hex(await suite.SerializePrivateKey(pair.privateKey)),
      }
    }
    case 'seal': {
      const pk = await suite.DeserializePublicKey(bin(job.pk))
      const { encapsulatedSecret, ciphertext } = await suite.Seal(pk, bin(job.pt), {
        aad: bin(job.aad),
        info: bin(job.info),
        ...pskOptions(job),
      })
      return { enc: hex(encapsulatedSecret), ct: hex(ciphertext) }
    }
    case 'open': {
      const sk = await suite.DeserializePrivateKey(bin(job.sk))
      try {
        const pt = await suite.Open(sk, bin(job.enc), bin(job.ct), {
          aad: bin(job.aad),
          info: bin(job.info),
          ...pskOptions(job),
        })
        return { pt: hex(pt) }
      } catch (e) {
        return { error: e.name }
      }
    }
    default:
      throw new Error(`unknown op ${job.op}`)
  }
}

let input = ''
for await (const chunk of process.stdin) input += chunk
const results = []
for (const job of JSON.parse(input)) results.push(await run(job))
process.stdout.write(JSON.stringify(results))
