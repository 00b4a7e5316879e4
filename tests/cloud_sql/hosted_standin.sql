-- Small stand-ins for what the hosted project provides before the project's own SQL runs: the
-- two request roles, the users table of its Auth service, auth.uid(), which reads the caller's
-- id from the request's JWT claims as the REST layer sets them, and the default rights that hand
-- both request roles everything on new tables, functions and sequences in the public schema.
create role anon nologin noinherit;
create role authenticated nologin noinherit;
create schema auth;
create table auth.users (id uuid primary key, email text);
create function auth.uid() returns uuid
language sql stable
as $$ select nullif(current_setting('request.jwt.claims', true)::jsonb ->> 'sub', '')::uuid $$;
grant usage on schema auth to anon, authenticated;
grant execute on function auth.uid() to anon, authenticated;
grant usage on schema public to anon, authenticated;
alter default privileges in schema public grant all on tables to anon, authenticated;
alter default privileges in schema public grant all on functions to anon, authenticated;
alter default privileges in schema public grant all on sequences to anon, authenticated;
