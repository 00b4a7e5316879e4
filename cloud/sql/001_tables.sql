-- The cloud copy of a creator's settings: one settings row per account, its rule rows and its
-- gallery rows. Run once in the project's database (SQL editor or psql), then 002_functions.sql.
-- Every table has row-level security: a signed-in user reaches only the rows of their own id,
-- and the anonymous role reaches nothing.

create table if not exists public.mirvo_settings (
  user_id uuid primary key references auth.users (id) on delete cascade,
  version text not null,
  display_name text not null,
  settings jsonb not null,
  updated_at timestamptz not null default now()
);

create table if not exists public.mirvo_rules (
  user_id uuid not null references auth.users (id) on delete cascade,
  position integer not null,
  event_type text not null,
  event_key text not null,
  trigger_count integer not null,
  effect text not null,
  amount integer not null,
  enabled boolean not null,
  label text not null,
  primary key (user_id, position)
);

create table if not exists public.mirvo_gallery_items (
  user_id uuid not null references auth.users (id) on delete cascade,
  position integer not null,
  gift_id text not null,
  label text not null,
  image_url text not null,
  display_order integer not null,
  style jsonb not null,
  primary key (user_id, position)
);

-- The stored JSON is bounded by what the program can use: it reads at most 1 MiB of any reply of
-- the project and accepts at most 1 MiB in one settings request of its own, so no legitimate
-- settings document or card is larger. Measured on the JSON text the project answers with.
-- Dropped and added again, so that a project deployed before the bound gets it too.
alter table public.mirvo_settings drop constraint if exists mirvo_settings_settings_size;
alter table public.mirvo_settings
  add constraint mirvo_settings_settings_size check (octet_length(settings::text) <= 1048576);
alter table public.mirvo_gallery_items drop constraint if exists mirvo_gallery_items_style_size;
alter table public.mirvo_gallery_items
  add constraint mirvo_gallery_items_style_size check (octet_length(style::text) <= 1048576);

alter table public.mirvo_settings enable row level security;
alter table public.mirvo_rules enable row level security;
alter table public.mirvo_gallery_items enable row level security;

drop policy if exists mirvo_settings_own on public.mirvo_settings;
create policy mirvo_settings_own on public.mirvo_settings for all to authenticated
  using ((select auth.uid()) = user_id) with check ((select auth.uid()) = user_id);
drop policy if exists mirvo_rules_own on public.mirvo_rules;
create policy mirvo_rules_own on public.mirvo_rules for all to authenticated
  using ((select auth.uid()) = user_id) with check ((select auth.uid()) = user_id);
drop policy if exists mirvo_gallery_items_own on public.mirvo_gallery_items;
create policy mirvo_gallery_items_own on public.mirvo_gallery_items for all to authenticated
  using ((select auth.uid()) = user_id) with check ((select auth.uid()) = user_id);

-- The hosted project grants every right on new tables to both request roles by default,
-- TRUNCATE among them, which row-level security does not govern: take them all back first, then
-- grant the signed-in role only what the procedures need.
revoke all on public.mirvo_settings, public.mirvo_rules, public.mirvo_gallery_items
  from public, anon, authenticated;
grant select, insert, update, delete
  on public.mirvo_settings, public.mirvo_rules, public.mirvo_gallery_items to authenticated;
