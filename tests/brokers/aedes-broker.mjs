// Aedes, an MQTT broker strict about the protocol, with its default options
// on a loopback port, taking one user name and password only. Each client's
// connection, subscription and publication is printed on standard output.
//   node aedes-broker.mjs PORT USER PASSWORD
import net from 'node:net'
import { Aedes } from 'aedes'

const [port, user, password] = process.argv.slice(2)
const broker = await Aedes.createBroker()

broker.authenticate = (client, username, given, callback) => {
  if (username === user && given && given.toString() === password) return callback(null, true)
  const refusal = new Error('bad user name or password')
  refusal.returnCode = 4
  callback(refusal, false)
}
broker.on('client', (client) => console.log(`client ${client.id} connected`))
broker.on('clientDisconnect', (client) => console.log(`client ${client.id} disconnected`))
broker.on('clientError', (client, error) => console.log(`client ${client.id} error: ${error.message}`))
broker.on('connectionError', (client, error) => console.log(`connection error: ${error.message}`))
broker.on('subscribe', (subscriptions, client) =>
  console.log(`client ${client.id} subscribed ${subscriptions.map((s) => s.topic).join(' ')}`))
broker.on('publish', (packet, client) => {
  if (client) console.log(`client ${client.id} published ${packet.topic}`)
})

const server = net.createServer(broker.handle)
server.on('error', (error) => {
  console.log(`cannot listen: ${error.message}`)
  process.exit(1)
})
server.listen(Number(port), '127.0.0.1', () => console.log(`listening on 127.0.0.1 port ${port}`))
process.on('SIGTERM', () => broker.close(() => server.close(() => process.exit(0))))
